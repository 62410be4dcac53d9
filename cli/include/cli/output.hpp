// The two streams of `quarro`: results and progress on standard output,
// diagnostics on standard error. Both go through stdio so that the order of
// lines on one stream is kept; flush_output() is called before a child
// inherits them.
#pragma once

#include <string_view>

namespace cli {

// Writes `text` followed by a line feed to standard output.
void say(std::string_view text);

// Writes `text` followed by a line feed to standard error.
void warn(std::string_view text);

// Writes `text` to standard error exactly as given.
void warn_raw(std::string_view text);

// Flushes standard output, then standard error.
void flush_output();

}  // namespace cli
