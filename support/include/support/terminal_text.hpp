// Text that someone else made (file and directory names, paths from the mount
// table, process names and arguments), made safe to show on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace support {

// `bytes` as one line a terminal shows literally. Well-formed UTF-8 letters,
// digits, punctuation and spaces are kept as they are; everything a terminal
// would act on, or that could pass for something else, is written out:
//   - C0 controls (line feed, escape, ...), DEL and bytes that are not part
//     of well-formed UTF-8 become \xHH, one per byte ("\x1b", "\xff");
//   - C1 controls (U+0080..U+009F) become \xHH of their two UTF-8 bytes;
//   - the bidirectional and line-breaking format characters that reorder or
//     split what is shown (U+061C, U+200E, U+200F, U+2028, U+2029,
//     U+202A..U+202E, U+2066..U+2069) become \u{HHHH};
//   - a backslash becomes "\\", so that an escape in the output always came
//     from this function and never from the text itself.
// Hex digits are lower case. The result is valid UTF-8 without any control.
std::string terminal_text(std::string_view bytes);

}  // namespace support
