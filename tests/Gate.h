// A one-shot gate a test opens for a thread it started, waited on without sleeping.
#pragma once

#include <atomic>

namespace testing_support {

struct Gate {
    std::atomic<bool> open{false};
    void Open() {
        open = true;
        open.notify_all();
    }
    void Pass() { open.wait(false); }
};

}  // namespace testing_support
