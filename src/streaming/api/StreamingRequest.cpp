// Streaming requests and the background queue.
#include "streaming/api/StreamingRequest.h"

#include <shared_mutex>

#include "streaming/storage/BlockPool.h"

namespace Veltrane::Streaming {

bool StreamingRequest::IsPresent() {
    Storage::StorageUnit* unit = m_binding.GetUnit();
    if (unit == nullptr) return false;
    std::shared_lock<std::shared_mutex> access(unit->Access());
    Storage::PartialFileBase* store = unit->GetStore();
    return store != nullptr &&
           store->IsRangePresent(static_cast<int64_t>(m_first), static_cast<int64_t>(m_count));
}

void StreamingRequest::CompletePiece(bool failed) {
    if (failed) m_state.store(REQUEST_WRITE_FAILED);
    if (m_outstanding.fetch_sub(1) == 1) {
        if (m_state.load() != REQUEST_WRITE_FAILED && IsPresent()) m_state.store(REQUEST_PRESENT);
        Signal();
    }
    Release();
}

// --- the queue -----------------------------------------------------------------------------------------

// Never destroyed, for the reason the storage state gives: its worker may outlive the program's statics.
BasicQueue* GetQueue() {
    static BasicQueue* queue = new BasicQueue;
    return queue;
}

BasicQueue::~BasicQueue() {
    Stop();
}

void BasicQueue::Push(StreamingRequest* request) {
    std::lock_guard<std::mutex> start(m_lock);
    if (!m_worker) {
        // Nothing will fetch it: its waiter learns so at once.
        request->m_cancelled = true;
        request->m_state.store(REQUEST_GIVEN_UP);
        request->Signal();
        return;
    }
    request->AddRef();
    bool paused = false;
    {
        std::lock_guard<std::mutex> guard(m_worker->lock);
        m_worker->queue.push_back(request);
        paused = m_worker->paused;
    }
    if (!paused) m_worker->wake.Set();
}

bool BasicQueue::Start(bool paused) {
    std::lock_guard<std::mutex> start(m_lock);
    if (!m_worker) {
        auto worker = std::make_unique<Worker>();
        if (!Thread::Create(worker->thread, &BasicQueue::ThreadMain, worker.get(), "StreamingProcessThread"))
            return false;
        m_worker = std::move(worker);
    }
    {
        std::lock_guard<std::mutex> guard(m_worker->lock);
        m_worker->paused = paused;
    }
    if (!paused) m_worker->wake.Set();
    return true;
}

void BasicQueue::Stop() {
    std::unique_ptr<Worker> worker;
    {
        std::lock_guard<std::mutex> start(m_lock);
        worker = std::move(m_worker);
    }
    if (!worker) return;
    worker->stop = true;
    worker->wake.Set();
    Thread::Wait(worker->thread);
    Thread::Release(worker->thread);
    // Every waiter learns at once that nothing more will come.
    for (StreamingRequest* request : worker->queue) {
        request->m_cancelled = true;
        request->m_state.store(REQUEST_GIVEN_UP);
        request->Signal();
        request->Release();
    }
    worker->queue.clear();
}

void BasicQueue::Pause() {
    std::lock_guard<std::mutex> start(m_lock);
    if (!m_worker) return;
    std::lock_guard<std::mutex> guard(m_worker->lock);
    m_worker->paused = true;
}

void BasicQueue::Resume() {
    std::lock_guard<std::mutex> start(m_lock);
    if (!m_worker) return;
    {
        std::lock_guard<std::mutex> guard(m_worker->lock);
        m_worker->paused = false;
    }
    m_worker->wake.Set();
}

void BasicQueue::Drain() {
    Worker* worker = nullptr;
    {
        std::lock_guard<std::mutex> start(m_lock);
        worker = m_worker.get();
    }
    if (worker == nullptr) return;
    while (ProcessFront(worker)) {
    }
}

size_t BasicQueue::QueuedCount() {
    std::lock_guard<std::mutex> start(m_lock);
    if (!m_worker) return 0;
    std::lock_guard<std::mutex> guard(m_worker->lock);
    return m_worker->queue.size();
}

bool BasicQueue::ProcessFront(Worker* worker) {
    StreamingRequest* request = nullptr;
    {
        std::lock_guard<std::mutex> guard(worker->lock);
        if (worker->queue.empty()) return false;
        request = worker->queue.front();
    }
    auto remove = [&] {
        std::lock_guard<std::mutex> guard(worker->lock);
        if (!worker->queue.empty() && worker->queue.front() == request) worker->queue.pop_front();
    };
    if (request->m_cancelled.load()) {
        remove();
        request->Release();
        return true;
    }
    Storage::StorageUnit* unit = request->m_binding.GetUnit();
    int32_t result = Storage::StorageUnit::FETCH_FAILED;
    if (unit != nullptr) {
        std::shared_lock<std::shared_mutex> access(unit->Access());
        result = unit->FetchForRequest(request);
    }
    if (result == Storage::StorageUnit::FETCH_DONE) {
        remove();
        request->CompletePiece(false);  // the queue's piece, and the queue's reference with it
    } else if (result == Storage::StorageUnit::FETCH_NO_BUFFER) {
        // The writer frees buffers as it goes; a busy pool is no reason for the waiter to give up. The
        // worker sleeps until a buffer is free (or a push, resume or stop comes).
        Storage::BlockPool& pool = Storage::GetBlockPool();
        pool.WakeWhenFree(&worker->wake);
        worker->wake.Wait(Lock::INFINITE);
        pool.ForgetWaiter(&worker->wake);
    } else if (result == Storage::StorageUnit::FETCH_FAILED) {
        request->m_state.store(REQUEST_FAILED);
        request->Signal();
        // A failure that comes at once must not turn the worker into a busy loop.
        worker->wake.Wait(kRetryPauseMs);
    }
    return true;
}

void* BasicQueue::ThreadMain(void* argument) {
    auto* worker = static_cast<Worker*>(argument);
    while (!worker->stop.load()) {
        bool idle = false;
        {
            std::lock_guard<std::mutex> guard(worker->lock);
            idle = worker->queue.empty() || worker->paused;
        }
        // Push, Resume and Stop all set the event: an idle worker sleeps until one of them comes.
        if (idle) {
            worker->wake.Wait(Lock::INFINITE);
            continue;
        }
        ProcessFront(worker);
    }
    return nullptr;
}

}  // namespace Veltrane::Streaming
