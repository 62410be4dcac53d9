// The bridge's own reading of an export's refs: the agent writes both the
// loose ref file and packed-refs. The input is split at its first NUL byte
// into the loose file (absent when there is no NUL) and packed-refs; both
// names are then read, the loose one and one that only packed-refs can hold.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bridge/git_files.hpp"

namespace {

// A private directory with refs/heads/, made once per process.
const std::string& git_dir() {
    static const std::string path = [] {
        char templ[] = "/tmp/fuzz-export-refs-XXXXXX";
        if (::mkdtemp(templ) == nullptr) std::abort();
        const std::string dir = templ;
        if (::mkdir((dir + "/refs").c_str(), 0700) != 0 ||
            ::mkdir((dir + "/refs/heads").c_str(), 0700) != 0)
            std::abort();
        // Removed again when the fuzzer exits.
        static std::string removed;
        removed = dir;
        std::atexit([] {
            for (const char* name : {"/refs/heads/feat", "/packed-refs"})
                ::unlink((removed + name).c_str());
            ::rmdir((removed + "/refs/heads").c_str());
            ::rmdir((removed + "/refs").c_str());
            ::rmdir(removed.c_str());
        });
        return dir;
    }();
    return path;
}

void put(const std::string& path, std::string_view bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    if (!bytes.empty() &&
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        std::abort();
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string& dir = git_dir();
    const std::size_t nul = input.find('\0');
    if (nul == std::string_view::npos) {
        ::unlink((dir + "/refs/heads/feat").c_str());
        put(dir + "/packed-refs", input);
    } else {
        put(dir + "/refs/heads/feat", input.substr(0, nul));
        put(dir + "/packed-refs", input.substr(nul + 1));
    }
    support::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto git = bridge::ExportGitDir::adopt(std::move(fd), ::geteuid());
    if (!git) std::abort();
    for (const char* name : {"refs/heads/feat", "refs/heads/other"}) {
        const auto ref = git->read_ref(name);
        if (ref && *ref && (*ref)->id) {
            const std::string& id = *(*ref)->id;
            if (id.size() != 40 && id.size() != 64) std::abort();
        }
    }
    return 0;
}
