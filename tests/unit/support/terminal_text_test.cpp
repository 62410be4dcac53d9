#include "support/terminal_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/utf8.hpp"

namespace {

using support::terminal_text;

// label names the row in failure messages, and shown is the expected output.
struct Case {
    const char* label;
    std::string input;
    std::string shown;
};

TEST(TerminalText, KeepsPrintableTextAndWritesOutEverythingElse) {
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"plain path", "/var/lib/opencode-agent/coding/app", "/var/lib/opencode-agent/coding/app"},
        {"spaces and punctuation kept", "sleep 1000 -x='a b'", "sleep 1000 -x='a b'"},
        {"letters of other scripts kept",
         "m\xC3\xBCnchen \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
         "m\xC3\xBCnchen \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80"},
        {"no-break space kept",
         "a\xC2\xA0"
         "b",
         "a\xC2\xA0"
         "b"},
        {"escape sequence", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"forged line", "sleep\n  pid 1        cwd  init", "sleep\\x0a  pid 1        cwd  init"},
        {"carriage return and tab", "a\rb\tc", "a\\x0db\\x09c"},
        {"NUL", std::string("a\0b", 3), "a\\x00b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 CSI",
         "a\xC2\x9B"
         "31m",
         "a\\xc2\\x9b31m"},
        {"C1 first and last", "\xC2\x80\xC2\x9F", "\\xc2\\x80\\xc2\\x9f"},
        {"invalid byte", "caf\xE9", "caf\\xe9"},
        {"lone continuation", "\x80", "\\x80"},
        {"truncated sequence", "\xE2\x82", "\\xe2\\x82"},
        {"overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"backslash doubled", "a\\x1b", "a\\\\x1b"},
        {"right-to-left override",
         "abc\xE2\x80\xAE"
         "fdp.exe",
         "abc\\u{202e}fdp.exe"},
        {"line separator",
         "a\xE2\x80\xA8"
         "b",
         "a\\u{2028}b"},
        {"isolates", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}"},
        {"arabic letter mark", "\xD8\x9C", "\\u{061c}"},
    };
    for (const Case& c : cases) {
        const std::string shown = terminal_text(c.input);
        EXPECT_EQ(shown, c.shown) << c.label;
        // Writing invalid bytes out as escape text is what lets the output pass this check even
        // when the input fails it.
        EXPECT_TRUE(support::is_valid_utf8(shown)) << c.label;
    }
}

// Every first byte is paired with each listed second byte. The output may contain no byte below
// 0x20, no DEL and no two-byte C1 CSI sequence, whatever the input.
TEST(TerminalText, NeverLetsAControlThrough) {
    for (int first = 0; first < 256; ++first) {
        for (int second : {0x00, 0x1b, 0x80, 0x9b, 0xbf, 0xc2, 0xff}) {
            const std::string input{static_cast<char>(first), static_cast<char>(second)};
            const std::string shown = terminal_text(input);
            for (const char ch : shown) {
                const auto byte = static_cast<unsigned char>(ch);
                // Below 0x20 are the C0 controls, and 0x7f is DEL.
                EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << first << " " << second;
            }
            EXPECT_EQ(shown.find("\xC2\x9B"), std::string::npos) << first << " " << second;
        }
    }
}

}  // namespace
