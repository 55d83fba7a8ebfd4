// A locked queue of items (closures, log entries) carried between threads.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

namespace Veltrane::Util {

// Every operation holds the queue's own lock for its whole body and takes no other lock inside, so a
// consumer that runs items after SwapAll may push onto the same queue.
template <typename T>
class ThreadSafeQueue {
public:
    ThreadSafeQueue() = default;
    ThreadSafeQueue(const ThreadSafeQueue&) = delete;
    ThreadSafeQueue& operator=(const ThreadSafeQueue&) = delete;
    virtual ~ThreadSafeQueue() = default;

    // Appends a copy at the back.
    virtual void Push(const T& item) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_items.push_back(item);
    }

    // A copy of the first item; a default item when the queue is empty.
    virtual T Front() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_items.empty() ? T() : m_items.front();
    }

    // Removes the first item; false when the queue is empty.
    [[nodiscard]] virtual bool Pop() {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_items.empty()) return false;
        m_items.pop_front();
        return true;
    }

    // Moves the first item into out and removes it; false (out untouched) when the queue is empty.
    [[nodiscard]] virtual bool TryPop(T& out) {
        std::lock_guard<std::mutex> lock(m_lock);
        return TakeFront(out);
    }

    // Exchanges the whole content with the caller's deque (normally empty), so that a consumer takes every
    // queued item at once and runs them outside the lock.
    void SwapAll(std::deque<T>& other) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_items.swap(other);
    }

    [[nodiscard]] bool IsEmpty() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_items.empty();
    }

    std::size_t Size() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_items.size();
    }

protected:
    // Callers hold m_lock.
    [[nodiscard]] bool TakeFront(T& out) {
        if (m_items.empty()) return false;
        out = std::move(m_items.front());
        m_items.pop_front();
        return true;
    }

    std::mutex m_lock;
    std::deque<T> m_items;
};

}  // namespace Veltrane::Util
