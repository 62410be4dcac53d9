#include "cli/output.hpp"

#include <cstdio>

namespace cli {
namespace {

void put_line(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    // Each line leaves at once, so that the lines of both streams keep their
    // order on a terminal or in one file, whatever stdio's buffering.
    std::fflush(stream);
}

}  // namespace

void say(std::string_view text) {
    put_line(stdout, text);
}

void warn(std::string_view text) {
    put_line(stderr, text);
}

void warn_raw(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
}

void flush_output() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace cli
