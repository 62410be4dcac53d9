// shell_quote must give a word that a POSIX shell reads back as exactly the
// text, with nothing the shell would expand; render_command must join such
// words with single spaces.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vm/command.hpp"
#include "vm/values.hpp"

namespace {

bool is_bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%_+=:,.-/").find(c) != std::string_view::npos;
}

// Reads one shell word made of bare characters and single-quoted parts with
// \' between them; none when the word holds anything else.
std::optional<std::string> unquote(std::string_view word) {
    std::string out;
    std::size_t i = 0;
    while (i < word.size()) {
        const char c = word[i];
        if (c == '\'') {
            const std::size_t close = word.find('\'', i + 1);
            if (close == std::string_view::npos) return std::nullopt;
            out.append(word.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '\\' && i + 1 < word.size() && word[i + 1] == '\'') {
            out += '\'';
            i += 2;
        } else if (is_bare(c)) {
            out += c;
            ++i;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string text = vm::display(raw);
    const std::string quoted = vm::shell_quote(text);
    const auto back = unquote(quoted);
    if (!back || *back != text) std::abort();
    bool bare = !text.empty();
    for (const char c : text)
        bare = bare && is_bare(c);
    if (bare != (quoted == text)) std::abort();

    // Arguments split at NUL bytes (which no OS string holds).
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= raw.size(); ++i) {
        if (i == raw.size() || raw[i] == '\0') {
            parts.emplace_back(raw.substr(start, i - start));
            start = i + 1;
        }
    }
    const vm::Command command = vm::plain(parts.front(), {parts.begin() + 1, parts.end()});
    std::string expected = vm::shell_quote(vm::display(command.program));
    for (const auto& arg : command.args)
        expected += " " + vm::shell_quote(vm::display(arg));
    if (vm::render_command(command) != expected) std::abort();
    return 0;
}
