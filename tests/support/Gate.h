// Waits of tests with a deadline: a one-shot gate a test opens for a thread it started, and a wait for a
// condition another thread makes true. A wait that outlives its deadline fails the test instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing_support {

// Long enough for a loaded machine under a sanitizer, short enough to fail well within ctest's time-out.
constexpr std::chrono::milliseconds kTestDeadline{30000};

// Yields until `done()` answers true; after the deadline, a test failure naming `what` and false.
template <class Done>
bool WaitUntil(Done&& done, const char* what, std::chrono::milliseconds deadline = kTestDeadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "waited " << deadline.count() << " ms for " << what;
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_opened.notify_all();
    }
    // Returns once the gate is open; after the deadline, a test failure and false.
    bool Pass(const char* what = "a gate to open", std::chrono::milliseconds deadline = kTestDeadline) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_opened.wait_for(lock, deadline, [this] { return m_open; })) return true;
        ADD_FAILURE() << "waited " << deadline.count() << " ms for " << what;
        return false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_opened;
    bool m_open = false;
};

}  // namespace testing_support
