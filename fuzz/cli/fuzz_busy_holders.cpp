// What the busy holders' scan reads from /proc of processes the agent runs:
// their command line (any bytes), the names under /proc and fd/. The input is
// split at the first 0xff byte: before it the cmdline file, after it a
// directory entry name. The lines written must be exactly one line of valid
// UTF-8 each, with nothing a terminal would act on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/busy_holders.hpp"
#include "cli/decimal.hpp"
#include "support/terminal_text.hpp"
#include "support/utf8.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void check_one_line(const std::string& line) {
    check(!line.empty() && line.back() == '\n');
    check(support::is_valid_utf8(line));
    for (std::size_t i = 0; i + 1 < line.size(); ++i) {
        const auto byte = static_cast<unsigned char>(line[i]);
        check(byte >= 0x20 && byte != 0x7f);
    }
    check(line.find("\xC2\x9B") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\xff');
    const std::string_view cmdline = input.substr(0, cut);
    const std::string_view name =
        cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

    const std::string command = cli::command_line_text(cmdline, true);
    check(!command.empty());
    if (auto pid = cli::parse_decimal_u32(name)) check(std::to_string(*pid).size() <= name.size());
    const std::string shown_name = support::terminal_text(name);
    check_one_line(cli::directory_holder_line(shown_name, "cwd", command));
    check_one_line(cli::fd_holder_line("1", shown_name, command));
    return 0;
}
