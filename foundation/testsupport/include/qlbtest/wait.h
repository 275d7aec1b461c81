// Waiting in tests for something another thread or process does, with a deadline.
#ifndef QLBTEST_WAIT_H
#define QLBTEST_WAIT_H

#include <chrono>
#include <functional>
#include <thread>

namespace QLBTest {

// True as soon as done() is; false when the deadline passes first.
inline bool WaitUntil(const std::function<bool()>& done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace QLBTest

#endif  // QLBTEST_WAIT_H
