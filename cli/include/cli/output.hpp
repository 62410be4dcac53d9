// The two streams of `quarro`: results and progress on standard output,
// diagnostics on standard error. Every line is flushed as it is written, so
// the lines of both streams keep their order; flush_output() is called again
// before a child inherits them or an exec replaces us.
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
