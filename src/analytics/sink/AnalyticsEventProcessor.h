// The "Analytics" thread: runs queued sending tasks one at a time, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "analytics/http/AnalyticsRequest.h"
#include "analytics/sink/RequestProcessor.h"
#include "foundation/thread/BlockingQueue.h"

namespace Veltrane::Thread {
struct ThreadRecord;
}

namespace qma::analytics {

// How long the destructor goes on sending what is still queued before it drops the rest.
constexpr std::chrono::milliseconds kDefaultDrainLimit{5000};

class AnalyticsEventProcessor : public RequestProcessor {
public:
    explicit AnalyticsEventProcessor(std::chrono::milliseconds drainLimit = kDefaultDrainLimit);
    // Sends every task still queued (within the drain limit) and ends the thread.
    ~AnalyticsEventProcessor() override;
    AnalyticsEventProcessor(const AnalyticsEventProcessor&) = delete;
    AnalyticsEventProcessor& operator=(const AnalyticsEventProcessor&) = delete;

    void Post(std::function<void()> task) override;
    std::shared_ptr<http::Request> CreateRequest(const std::string& url, int method) override;

    // False when the thread could not be started; tasks then run on the posting thread.
    bool IsRunning() const { return m_thread != nullptr; }

private:
    static void* ThreadMain(void* self);
    void Loop();

    Veltrane::Util::BlockingQueue<std::function<void()>> m_queue;
    std::atomic<bool> m_running{true};
    std::chrono::milliseconds m_drainLimit;
    std::shared_ptr<http::AbortDeadline> m_deadline;
    Veltrane::Thread::ThreadRecord* m_thread = nullptr;
};

}  // namespace qma::analytics
