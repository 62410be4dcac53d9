// Wall-clock values in the forms the run state stores.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace vm {

// RFC 3339 with whole seconds and a numeric offset: 2026-11-03T14:05:09+01:00.
// UTC is written +00:00, never Z. `offset_seconds` east of UTC.
std::string format_rfc3339(const std::tm& local, long offset_seconds);

// Now, in local time, in that form.
std::string local_rfc3339_now();

// Now, in local time, as "%Y%m%d-%H%M%S".
std::string local_compact_now();

// Milliseconds since the Unix epoch; 0 when the clock is before it.
std::uint64_t epoch_millis_now();

}  // namespace vm
