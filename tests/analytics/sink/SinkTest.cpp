// The routing sink, the message sinks and the sending thread.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/sink/AnalyticsEventProcessor.h"
#include "analytics/sink/Logger.h"
#include "analytics/sink/ProtobufSink.h"
#include "analytics/sink/SinkBI.h"
#include "support/Gate.h"

namespace {

using namespace qma::analytics;

// Records what reaches it instead of sending.
class RecordingProcessor : public RequestProcessor {
public:
    // The task is dropped unrun and only counted, so a case shows whether the sink handed work
    // over without any request being sent.
    void Post(std::function<void()>) override { ++posted; }
    // The request points at a loopback address and stays unsent, because Post never runs the task
    // that would carry it.
    std::shared_ptr<http::Request> CreateRequest(const std::string&, int) override {
        return std::make_shared<http::AnalyticsRequest>("http://127.0.0.1:1/", http::METHOD_POST);
    }
    int posted = 0;
};

// One event name is registered, so any other name takes the unknown-event path. The factory builds
// a new sink on each call.
std::shared_ptr<SinkRegistry> MessageSinks() {
    auto registry = std::make_shared<SinkRegistry>();
    registry->Register("BootstrapperError", [] {
        return std::make_shared<ProtobufSink<QMCH::BI::BootstrapperError>>("http://x/");
    });
    return registry;
}

// A dispatch needs two things together: options that enable the sink and an event name the
// registry knows. If either is missing, nothing is posted and nothing throws.
TEST(SinkTest, RoutingSinkDispatchesOnlyWhenEnabledAndKnown) {
    struct Case {
        bool configured;
        bool enabled;
        const char* event;
        int posted;
    };
    const Case cases[] = {
        {true, true, "BootstrapperError", 1},
        {true, false, "BootstrapperError", 0},
        {false, false, "BootstrapperError", 0},  // never configured: never sends
        {true, true, "NoSuchMessage", 0},
    };
    for (const Case& c : cases) {
        // A new sink for each case keeps the options and the open event of one case from leaking
        // into the next.
        SinkBI sink(MessageSinks());
        if (c.configured) sink.SetOptions(SinkOptions{c.enabled, false, false});
        sink.BeginEvent(c.event);
        // The field is added in the refused cases too, so adding to an unknown or disabled event
        // must be harmless.
        sink.AddString("error_message", "boom");
        RecordingProcessor processor;
        sink.Dispatch(processor);
        EXPECT_EQ(processor.posted, c.posted) << c.event << " enabled=" << c.enabled;
    }
}

// Fields are matched by name and type against the message behind the sink, and a name that the
// sink does not take is ignored rather than reported.
TEST(SinkTest, MessageSinksTakeOnlyTheirFields) {
    ProtobufSink<QMCH::BI::BootstrapperError> error("http://x/");
    // The error message drops this timestamp, while the install report below keeps its own. The
    // two message types therefore need separate checks.
    error.AddInt64("timestamp", 99);
    error.AddString("step", "setup-start");
    error.AddString("uuid", "not-a-field-here");
    error.AddInt("bootstrapper_version", 2368);
    // The session number arrives through the context and not through an Add call: 42 given here
    // comes back as session_id 42.
    error.SetContext(SessionRecord{false, 42, "", "", ""});
    EXPECT_FALSE(error.GetMessage().has_timestamp());
    EXPECT_EQ(error.GetMessage().step(), "setup-start");
    EXPECT_EQ(error.GetMessage().session_id(), 42u);
    EXPECT_EQ(error.GetTypeName(), "QMCH.BI.BootstrapperError");

    ProtobufSink<QMCH::BI::BootstrapperInstallReport> install("http://x/");
    // An agent version of -1 leaves the field unset instead of storing -1, so
    // has_retail_agent_version() stays false.
    install.AddInt("retail_agent_version", -1);
    install.AddInt("beta_agent_version", -1);
    install.AddInt64("timestamp", 5);
    install.AddBool("is_bootstapper_setup", true);
    EXPECT_FALSE(install.GetMessage().has_retail_agent_version());
    EXPECT_FALSE(install.GetMessage().has_beta_agent_version());
    EXPECT_EQ(install.GetMessage().timestamp(), 5u);
    EXPECT_TRUE(install.GetMessage().is_bootstapper_setup());
    // The earlier -1 does not block the field: a later real value, here 7, is still stored.
    install.AddInt("beta_agent_version", 7);
    EXPECT_EQ(install.GetMessage().beta_agent_version(), 7);
}

// The lock, the vector and the gate are declared outside the block because the tasks hold
// references to them and may run until the processor's destructor returns.
TEST(SinkTest, ProcessorRunsTasksInOrderAndDrainsBeforeItEnds) {
    std::mutex lock;
    std::vector<int> order;
    testing_support::Gate release;
    {
        AnalyticsEventProcessor processor;
        ASSERT_TRUE(processor.IsRunning());
        // The first task holds the sending thread at the gate, so the three numbered tasks queue
        // up behind it and their order is really put to the test.
        processor.Post([&] { release.Pass(); });
        for (int i = 1; i <= 3; ++i) {
            // The counter is captured by value. By reference, the tasks would read a loop variable
            // that has already changed or gone.
            processor.Post([&, i] {
                std::lock_guard<std::mutex> guard(lock);
                order.push_back(i);
            });
        }
        // The gate must open before the block ends, since the destructor waits for the queue to
        // drain and the first task would otherwise hold it up.
        release.Open();
    }
    // No lock is needed here: the processor has been destroyed, so no task can still be writing.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

class LoggerTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the peer goes first and the guard last.
    testing_support::ReportStateGuard m_guard;
    testing_support::CapturePeer m_peer;
};

TEST_F(LoggerTest, DispatchPostsTheSerialisedMessage) {
    testing_support::LogCapture log;
    SetCollaborators(testing_support::CollaboratorsFor(m_peer));
    std::string expected;
    {
        // The manager is declared before the logger and so outlives it. Nothing dispatches
        // explicitly; the event goes out as the block closes, which is why the peer is examined
        // only after it.
        AnalyticsManager manager;
        Logger logger;
        logger.SetSinkType("BI");
        logger.BeginEvent("BootstrapperError");
        logger.AddString("error_message", "VLTQMTBTS0000000C");
        logger.SetContext(SessionRecord{false, 7, "", "", ""});
        QMCH::BI::BootstrapperError message;
        message.set_error_message("VLTQMTBTS0000000C");
        message.set_session_id(7);
        // The expected body comes from a message filled by hand with the same text and session
        // number, so the comparison covers every byte, including that no extra field was set.
        expected = message.SerializeAsString();
    }
    auto seen = m_peer.Captured();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/submit/QMCH_APP");
    EXPECT_EQ(seen[0].Values("ir-exchange"), std::vector<std::string>{"BIAPI"});
    EXPECT_EQ(seen[0].Values("irrh-x-proto-message-type"),
              std::vector<std::string>{"QMCH.BI.BootstrapperError"});
    EXPECT_EQ(seen[0].Values("Content-Type"), std::vector<std::string>{"text/plain"});
    EXPECT_EQ(seen[0].body, expected);
    EXPECT_EQ(log.CountAt("Analytics request sent. type=QMCH.BI.BootstrapperError", 1, "Analytics"), 1u);
}

// After an unknown type the logger accepts further calls quietly: the event and its field go
// nowhere, and the one log line is the only trace.
TEST_F(LoggerTest, UnknownSinkTypeIsLoggedOnceAndSendsNothing) {
    testing_support::LogCapture log;
    SetCollaborators(testing_support::CollaboratorsFor(m_peer));
    {
        AnalyticsManager manager;
        Logger logger;
        logger.SetSinkType("Carrier pigeon");
        logger.BeginEvent("BootstrapperError");
        logger.AddString("error_message", "lost");
    }
    EXPECT_EQ(log.CountAt("Unable to set sink type on logger, sink type unknown. type=Carrier pigeon", 4,
                          "Analytics"),
              1u);
    EXPECT_TRUE(m_peer.Captured().empty());
}

TEST_F(LoggerTest, UnknownSinkTypeWhileOptedOutSendsNothing) {
    // A Dword of 0 in the user's registry value turns analytics off, as the IsEnabled check
    // confirms before the logger is used.
    UserRegistryValue off{UserRegistryValue::Type::Dword, "", 0};
    SetCollaborators(testing_support::CollaboratorsFor(m_peer, off));
    {
        AnalyticsManager manager;
        EXPECT_FALSE(manager.IsEnabled());
        Logger logger;  // default sinks stay: they must carry the opt-out
        logger.SetSinkType("unknown");
        logger.BeginEvent("BootstrapperError");
        logger.AddString("error_message", "private");
    }
    EXPECT_TRUE(m_peer.Captured().empty());
}

}  // namespace
