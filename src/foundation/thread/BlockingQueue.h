// A locked queue whose consumer can block until an item arrives.
#pragma once

#include <condition_variable>
#include <mutex>

#include "foundation/thread/ThreadSafeQueue.h"

namespace Veltrane::Util {

// The queue's event is auto-reset: a push that makes the queue's size exactly 1 sets it, and so does
// Signal (to wake a consumer that should look at something besides the queue, such as a stop flag). TryPop
// on an empty queue waits for the event and consumes it; it answers false when it was woken with nothing
// queued, so consumers call it in a loop. Emptiness is always tested under the queue's lock.
template <typename T>
class BlockingQueue : public ThreadSafeQueue<T> {
public:
    BlockingQueue() = default;
    ~BlockingQueue() override = default;

    void Push(const T& item) override {
        {
            std::lock_guard<std::mutex> lock(this->m_lock);
            this->m_items.push_back(item);
            if (this->m_items.size() != 1) return;
            m_signalled = true;
        }
        m_wake.notify_one();
    }

    [[nodiscard]] bool TryPop(T& out) override {
        std::unique_lock<std::mutex> lock(this->m_lock);
        if (this->m_items.empty()) {
            m_wake.wait(lock, [this] { return m_signalled || !this->m_items.empty(); });
            m_signalled = false;
        }
        return this->TakeFront(out);
    }

    // Sets the event: wakes one waiting consumer, or lets the next empty-queue TryPop pass at once.
    void Signal() {
        {
            std::lock_guard<std::mutex> lock(this->m_lock);
            m_signalled = true;
        }
        m_wake.notify_one();
    }

private:
    std::condition_variable m_wake;
    bool m_signalled = false;
};

}  // namespace Veltrane::Util
