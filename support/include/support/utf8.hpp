// UTF-8 text helpers: lossy decoding of raw bytes, Unicode White_Space trimming
// and splitting. The trimming and splitting functions take raw bytes too:
// White_Space is recognised only where the bytes form a well-formed character,
// so an ill-formed sequence is never mistaken for a space. The decoding and
// counting helpers expect valid UTF-8 (what decode_utf8_lossy returns is).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace support {

// Valid UTF-8 copied unchanged; every maximal subpart of an ill-formed sequence
// becomes one U+FFFD (the W3C/WHATWG and Unicode "best practice" rule).
std::string decode_utf8_lossy(std::string_view bytes);

// The length in bytes (1 to 4) of the well-formed character that starts at
// `pos` of raw bytes, or 0 when the bytes there are ill-formed.
std::size_t valid_sequence_length(std::string_view bytes, std::size_t pos);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Decodes the code point starting at `pos` of valid UTF-8 text and returns it;
// `length` receives its size in bytes (1 to 4).
char32_t decode_code_point(std::string_view text, std::size_t pos, std::size_t& length);

// Appends the UTF-8 encoding of `c` (c must be a Unicode scalar value).
void append_code_point(std::string& out, char32_t c);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_code_points(std::string_view text);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Fields separated by runs of White_Space; no empty fields.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace support
