// The origin record's reader on arbitrary file contents, read the way the
// bridge reads it: from a file in a directory opened once. It must never
// crash; a record it accepts names a non-empty remote, and a refusal is one
// line.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "policy/origin_record.hpp"
#include "support/file.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Directory {
    std::string path;
    int fd = -1;

    Directory() {
        char name[] = "/tmp/fuzz-origin-record-XXXXXX";
        if (::mkdtemp(name) == nullptr) std::abort();
        path = name;
        fd = ::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) std::abort();
    }
    ~Directory() {
        ::unlinkat(fd, "app", 0);
        ::close(fd);
        ::rmdir(path.c_str());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Directory directory;
    const std::string record = directory.path + "/app";
    const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (!support::write_all(fd, std::string_view(reinterpret_cast<const char*>(data), size)))
        std::abort();
    ::close(fd);
    // The host source named in the seeds, so that accepted records get as far
    // as the remote.
    const auto remote = policy::read_origin_record(directory.fd, "app", "/home/u/app");
    if (remote) {
        check(!remote->empty());
    } else {
        check(!remote.error().message.empty());
        check(remote.error().message.find('\n') == std::string::npos);
    }
    return 0;
}
