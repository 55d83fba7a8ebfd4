// Counted requests to make a byte range of a streamed file local, and the queue whose worker
// "StreamingProcessThread" fetches them in the background.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "foundation/lock/Lock.h"
#include "foundation/thread/Thread.h"
#include "streaming/storage/FetchRequest.h"
#include "streaming/storage/StorageUnit.h"

namespace Veltrane::Streaming {

enum RequestState : int32_t {
    REQUEST_PRESENT = 1,
    REQUEST_MISSING = 2,
    REQUEST_GIVEN_UP = 3,
    REQUEST_FAILED = 4,
    REQUEST_WRITE_FAILED = 5,
};

class StreamingRequest : public Storage::FetchRequest {
public:
    StreamingRequest(uint64_t first, uint64_t count, int32_t priority)
        : FetchRequest(first, count), m_priority(priority) {}

    // Signals the waiter.
    void Signal() { m_event.Set(); }
    bool Wait(uint32_t ms) { return m_event.Wait(ms); }
    void CompletePiece(bool failed) override;
    bool IsPresent();

    Storage::StorageBinding m_binding;
    std::atomic<int32_t> m_state{REQUEST_MISSING};
    std::atomic<bool> m_cancelled{false};
    int32_t m_priority;

private:
    Lock::Event m_event;  // auto-reset
};

// The request queue's interface.
class IQueue {
public:
    virtual ~IQueue() = default;
    virtual void Push(StreamingRequest* request) = 0;
    virtual void Complete(StreamingRequest* request) = 0;
    virtual void Discard(StreamingRequest* request) = 0;
    virtual bool Start(bool paused) = 0;
    virtual void Stop() = 0;
    virtual void Pause() = 0;
    virtual void Resume() = 0;
    virtual void Drain() = 0;
};

class BasicQueue : public IQueue {
public:
    // After a failed fetch the worker waits this long before trying the run again.
    static constexpr uint32_t kRetryPauseMs = 100;

    ~BasicQueue() override;
    // Once stopped, a pushed request ends given up at once and its waiter is woken.
    void Push(StreamingRequest* request) override;
    void Complete(StreamingRequest*) override {}
    void Discard(StreamingRequest*) override {}
    bool Start(bool paused) override;
    // Stops the worker; every request still queued ends given up and its waiter is woken.
    void Stop() override;
    void Pause() override;
    void Resume() override;
    void Drain() override;
    size_t QueuedCount();

private:
    struct Worker {
        std::mutex lock;  // the deque and the flags
        std::deque<StreamingRequest*> queue;
        bool paused = false;
        std::atomic<bool> stop{false};
        Lock::Event wake;
        Thread::ThreadRecord* thread = nullptr;
    };
    static void* ThreadMain(void* argument);
    // One round on the front request; false when the queue was empty.
    static bool ProcessFront(Worker* worker);

    std::mutex m_lock;  // start and stop
    std::unique_ptr<Worker> m_worker;
};

BasicQueue* GetQueue();

}  // namespace Veltrane::Streaming
