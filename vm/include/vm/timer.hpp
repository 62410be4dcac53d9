// Monotonic time and sleeping, behind a seam so that the bounded waits of up
// and down (the boot check, the ssh wait, the poweroff wait) can be tested
// without waiting.
#pragma once

#include <chrono>

namespace vm {

class Timer {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~Timer() = default;
    virtual Clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

class SystemTimer final : public Timer {
public:
    Clock::time_point now() override;
    void sleep_for(std::chrono::milliseconds duration) override;
};

// Seconds between two instants, as a double.
double seconds_between(Timer::Clock::time_point from, Timer::Clock::time_point to);

}  // namespace vm
