// The sending thread of analytics reports.
#include "analytics/sink/AnalyticsEventProcessor.h"

#include "foundation/thread/Thread.h"

namespace qma::analytics {

namespace {

// Runs sending tasks away from the posting thread: Post queues them and Loop, on the thread the
// constructor starts, runs them one by one. The destructor sets a deadline, stops the loop and
// waits for the thread. Requests share the deadline through a shared_ptr, so they may outlive the
// processor. Times come from the steady clock, which changes to the wall clock don't move.
int64_t SteadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AnalyticsEventProcessor::AnalyticsEventProcessor(std::chrono::milliseconds drainLimit)
    : m_drainLimit(drainLimit), m_deadline(std::make_shared<http::AbortDeadline>()) {
    if (!Veltrane::Thread::Create(m_thread, &AnalyticsEventProcessor::ThreadMain, this, "Analytics")) {
        m_thread = nullptr;
    }
}

AnalyticsEventProcessor::~AnalyticsEventProcessor() {
    // Stored before the stop flag, so a loop that sees the stop also sees the deadline. With a
    // limit of 5000 and the clock at 100000, a task popped at 104999 still runs and one popped at
    // 105000 is dropped.
    m_deadline->steadyMs.store(SteadyNowMs() + m_drainLimit.count());
    m_running.exchange(false);
    m_queue.Signal();
    if (m_thread != nullptr) {
        // Our own started thread: both succeed.
        (void)Veltrane::Thread::Wait(m_thread);
        (void)Veltrane::Thread::Release(m_thread);
    }
}

void AnalyticsEventProcessor::Post(std::function<void()> task) {
    if (!task) return;
    // Without a thread nothing would empty the queue, so the task runs here and the caller waits
    // for it.
    if (m_thread == nullptr) {
        task();
        return;
    }
    m_queue.Push(task);
}

std::shared_ptr<http::Request> AnalyticsEventProcessor::CreateRequest(const std::string& url, int method) {
    return std::make_shared<http::AnalyticsRequest>(url, method, m_deadline);
}

void* AnalyticsEventProcessor::ThreadMain(void* self) {
    static_cast<AnalyticsEventProcessor*>(self)->Loop();
    return nullptr;
}

void AnalyticsEventProcessor::Loop() {
    // The stop flag alone doesn't end the loop; the queue must be empty too, which is what lets
    // the destructor drain it.
    while (m_running.load() || !m_queue.IsEmpty()) {
        std::function<void()> task;
        if (!m_queue.TryPop(task)) continue;
        // Past the drain limit, what is left is dropped: exit must not wait on a dead service.
        if (SteadyNowMs() >= m_deadline->steadyMs.load()) continue;
        task();
    }
}

}  // namespace qma::analytics
