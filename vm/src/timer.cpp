/*
 * The real Timer: now reads the clock, sleep_for blocks the calling thread, and seconds_between
 * gives fractional seconds.
 */
#include "vm/timer.hpp"

#include <thread>

namespace vm {

Timer::Clock::time_point SystemTimer::now() {
    return Clock::now();
}

void SystemTimer::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

double seconds_between(Timer::Clock::time_point from, Timer::Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace vm
