/*
 * Produces local wall-clock stamps, RFC 3339 with a UTC offset and a compact year-to-second form,
 * plus milliseconds since the Unix epoch.
 */
#include "vm/clock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace vm {

namespace {

// localtime_r avoids the shared static buffer of localtime; if it fails, the zero-initialised tm
// is returned.
std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace

// Offset is seconds east of UTC, rounded down to whole minutes: -19800 gives 330 minutes and
// prints "-05:30".
std::string format_rfc3339(const std::tm& local, long offset_seconds) {
    const char sign = offset_seconds < 0 ? '-' : '+';
    const long minutes = std::labs(offset_seconds) / 60;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", local.tm_year + 1900,
                       local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                       sign, minutes / 60, minutes % 60);
}

std::string local_rfc3339_now() {
    const std::tm local = local_now();
    // tm_gmtoff already holds the local offset, including daylight saving, in seconds.
    return format_rfc3339(local, local.tm_gmtoff);
}

std::string local_compact_now() {
    const std::tm local = local_now();
    return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::uint64_t epoch_millis_now() {
    using namespace std::chrono;
    const auto since = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before the epoch is clamped to 0 instead of wrapping in the unsigned cast.
    return since < 0 ? 0 : static_cast<std::uint64_t>(since);
}

}  // namespace vm
