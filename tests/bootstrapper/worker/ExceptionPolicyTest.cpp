// The exception policy's conversion and routing tables.
#include "bootstrapper/worker/ExceptionPolicy.h"

#include <gtest/gtest.h>

#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/worker/BootstrapState.h"

namespace Bootstrapper {
namespace {

// Table-driven checks of two steps applied to a bootstrapper exception: ConvertException, which
// may replace it or end the worker, and RouteException, which picks the next worker state or hands
// back a fatal exception. The two are tested separately, so routing rows start from already
// converted codes such as 74 and 92. Routing depends on the failing state and on a WorkerProgress
// that the call changes in place; its flags record which recoveries were used and so push repeated
// failures towards a fatal end. A last test carries one WorkerProgress through several calls to
// show the retry count building up.
BootstrapperException AgentError(int32_t code, ErrorParameters parameters = {}) {
    return AgentException(code, std::move(parameters));
}
// Puts the number in the exception's own code and leaves the agent code at 0. An agent failure
// instead reads as code 1000 with its number in the agent code, so 805 from here and 805 from
// AgentError must be treated differently.
BootstrapperException SetupError(int32_t code, ErrorParameters parameters = {}) {
    return BootstrapperException(code, std::move(parameters));
}

// One conversion row: the exception and mode passed in, then everything expected of the result.
struct ConversionCase {
    const char* name;
    BootstrapperException exception;
    bool launcherMode;
    ConversionKind kind;
    int32_t code;       // of the result
    int32_t agentCode;  // of the result
    // Expected parameters of the result, which show whether a conversion keeps them: agent 2602
    // becoming 13 and setup 75 becoming 77 carry the filename over, while agent 2250 becoming 74
    // and agent 2 becoming 92 drop it.
    ErrorParameters parameters;
};

// Rows sit on both sides of each boundary: agent 800 and 810 are fatal while 799 and 811 pass, and
// agent 2200 and 2299 become 74 while 2300 passes. Moving a limit by one breaks a row.
TEST(ExceptionPolicyTest, ConversionTable) {
    const ErrorParameters file = {{"filename", "Quillmarch.exe"}};
    const ConversionCase cases[] = {
        {"agent 800 ends the worker", AgentError(800), false, CONVERSION_FATAL, 1000, 800, {}},
        {"agent 805", AgentError(805, file), false, CONVERSION_FATAL, 1000, 805, file},
        {"agent 810", AgentError(810), true, CONVERSION_FATAL, 1000, 810, {}},
        {"agent 799 passes", AgentError(799), false, CONVERSION_NONE, 1000, 799, {}},
        {"agent 811 passes", AgentError(811), false, CONVERSION_NONE, 1000, 811, {}},
        {"agent 2602 ends as 13", AgentError(2602, file), false, CONVERSION_FATAL, 13, 0, file},
        {"agent 2200", AgentError(2200), false, CONVERSION_CONVERTED, 74, 0, {}},
        {"agent 2250 drops parameters", AgentError(2250, file), false, CONVERSION_CONVERTED, 74, 0, {}},
        {"agent 2299", AgentError(2299), false, CONVERSION_CONVERTED, 74, 0, {}},
        {"agent 2300 passes", AgentError(2300), false, CONVERSION_NONE, 1000, 2300, {}},
        {"agent 1", AgentError(1), false, CONVERSION_CONVERTED, 92, 0, {}},
        {"agent 2", AgentError(2, file), false, CONVERSION_CONVERTED, 92, 0, {}},
        {"agent 3 passes", AgentError(3), false, CONVERSION_NONE, 1000, 3, {}},
        {"75 in launcher mode", SetupError(75, file), true, CONVERSION_CONVERTED, 77, 0, file},
        {"75 in setup mode", SetupError(75), false, CONVERSION_NONE, 75, 0, {}},
        {"setup 805 is no agent code", SetupError(805), false, CONVERSION_NONE, 805, 0, {}},
        {"setup 2602 is no agent code", SetupError(2602), false, CONVERSION_NONE, 2602, 0, {}},
        {"setup 1", SetupError(1), false, CONVERSION_NONE, 1, 0, {}},
    };
    for (const ConversionCase& c : cases) {
        // The result's exception is compared for CONVERSION_NONE too, so a pass must return the
        // input with its code, agent code and parameters intact.
        const ConversionResult result = ConvertException(c.exception, c.launcherMode);
        EXPECT_EQ(result.kind, c.kind) << c.name;
        EXPECT_EQ(result.exception.GetCode(), c.code) << c.name;
        EXPECT_EQ(result.exception.GetAgentCode(), c.agentCode) << c.name;
        EXPECT_EQ(result.exception.GetParameters(), c.parameters) << c.name;
    }
}

// One routing row: the failing state, the exception and the progress going in, then the expected
// outcome and the progress left behind.
struct RouteCase {
    const char* name;
    int32_t state;
    BootstrapperException exception;
    WorkerProgress before;
    // Answer given by the logon callback. It decides the outcome in the launch state, where false
    // ends in fatal 37.
    bool secondaryLogon;
    int32_t fatalCode;  // -1: routed
    // Compared in routed rows only; fatal rows fill it with -1.
    int32_t nextState;
    bool resetAgentRecord;
    // The whole progress expected afterwards, so a flag set by mistake fails the row as surely as
    // a missing one. Fatal rows repeat their starting progress, because a fatal result must change
    // nothing.
    WorkerProgress after;
};

// Progress with the given flags set.
WorkerProgress With(void (*set)(WorkerProgress&)) {
    // Starts from the same defaults as an untouched progress, so a row names only the flags that
    // differ. The setter is a plain function pointer, which means the lambdas passed in cannot
    // capture anything.
    WorkerProgress progress;
    set(progress);
    return progress;
}

TEST(ExceptionPolicyTest, RoutingTable) {
    const WorkerProgress none;
    const RouteCase cases[] = {
        {"check client: verified agent download", STATE_CHECK_CLIENT, SetupError(74), none, true, -1,
         STATE_EXTRACT_AGENT, false, With([](WorkerProgress& p) { p.verifyAgentDownload = true; })},
        {"check client after a download: self-update", STATE_CHECK_CLIENT, SetupError(74),
         With([](WorkerProgress& p) { p.agentDownloaded = true; }), true, -1, STATE_UPDATE_BOOTSTRAPPER,
         false, With([](WorkerProgress& p) { p.agentDownloaded = p.checkSetupUpdate = true; })},
        {"check client after a download and a version check", STATE_CHECK_CLIENT, SetupError(74),
         With([](WorkerProgress& p) { p.agentDownloaded = p.versionCheckDone = true; }), true, 74, -1, false,
         With([](WorkerProgress& p) { p.agentDownloaded = p.versionCheckDone = true; })},
        {"92 routes by its code in install", STATE_INSTALL_CLIENT, SetupError(92), none, true, -1,
         STATE_EXTRACT_AGENT, false, With([](WorkerProgress& p) { p.verifyAgentDownload = true; })},
        {"92 routes by its code in check environment", STATE_CHECK_ENVIRONMENT, SetupError(92), none, true,
         -1, STATE_EXTRACT_AGENT, false, With([](WorkerProgress& p) { p.verifyAgentDownload = true; })},
        {"install is fatal", STATE_INSTALL_CLIENT, SetupError(74), none, true, 74, -1, false, none},
        {"install keeps agent codes", STATE_INSTALL_CLIENT, AgentError(2300), none, true, 1000, -1, false,
         none},
        {"check environment is fatal", STATE_CHECK_ENVIRONMENT, SetupError(11), none, true, 11, -1, false,
         none},
        {"start agent is fatal", STATE_START_AGENT, SetupError(40), none, true, 40, -1, false, none},
        {"check agent is fatal", STATE_CHECK_AGENT, SetupError(10), none, true, 10, -1, false, none},
        {"restart is fatal", STATE_TRIGGER_RESTART, SetupError(91), none, true, 91, -1, false, none},
        {"a state outside the table is fatal", STATE_EXITING, SetupError(40), none, true, 40, -1, false,
         none},
        {"update bootstrapper retries the self-update", STATE_UPDATE_BOOTSTRAPPER, SetupError(41), none, true,
         -1, STATE_UPDATE_BOOTSTRAPPER, false, With([](WorkerProgress& p) { p.checkSetupUpdate = true; })},
        {"self-update after a version check is fatal", STATE_EXTRACT_AGENT, SetupError(82),
         With([](WorkerProgress& p) { p.versionCheckDone = true; }), true, 82, -1, false,
         With([](WorkerProgress& p) { p.versionCheckDone = true; })},
        {"self-update for 37 is fatal", STATE_EXTRACT_AGENT, SetupError(37), none, true, 37, -1, false, none},
        {"agent update failure passes once", STATE_UPDATE_AGENT, AgentError(2300), none, true, -1,
         STATE_CHECK_CLIENT, false, With([](WorkerProgress& p) { p.agentUpdateFailurePassed = true; })},
        {"second agent update failure: verified download", STATE_UPDATE_AGENT, AgentError(2300),
         With([](WorkerProgress& p) { p.agentUpdateFailurePassed = true; }), true, -1, STATE_EXTRACT_AGENT,
         false, With([](WorkerProgress& p) { p.agentUpdateFailurePassed = p.verifyAgentDownload = true; })},
        {"second agent update failure after a download", STATE_UPDATE_AGENT, AgentError(2300),
         With([](WorkerProgress& p) { p.agentUpdateFailurePassed = p.agentDownloaded = true; }), true, -1,
         STATE_UPDATE_BOOTSTRAPPER, false, With([](WorkerProgress& p) {
             // Flags accumulate: the two from the starting progress stay set and checkSetupUpdate
             // joins them. With agentDownloaded already true, a verified download is no longer
             // offered and the self-update comes next.
             p.agentUpdateFailurePassed = p.agentDownloaded = p.checkSetupUpdate = true;
         })},
        {"client update failure: launch anyway", STATE_UPDATE_CLIENT, AgentError(2300), none, true, -1,
         STATE_LAUNCH_CLIENT, false, With([](WorkerProgress& p) { p.clientRecoveryUsed = true; })},
        {"client update failure again: track the agent update", STATE_UPDATE_CLIENT, AgentError(2300),
         With([](WorkerProgress& p) { p.clientRecoveryUsed = true; }), true, -1, STATE_UPDATE_AGENT, true,
         With([](WorkerProgress& p) { p.clientRecoveryUsed = p.trackAgentUpdate = true; })},
        {"client update failure, agent tracked: self-update", STATE_UPDATE_CLIENT, AgentError(2300),
         With([](WorkerProgress& p) { p.clientRecoveryUsed = p.trackAgentUpdate = true; }), true, -1,
         STATE_UPDATE_BOOTSTRAPPER, false, With([](WorkerProgress& p) {
             p.clientRecoveryUsed = p.trackAgentUpdate = p.checkSetupUpdate = true;
         })},
        {"client update failure, agent tracked, version checked", STATE_UPDATE_CLIENT, AgentError(2300),
         With([](WorkerProgress& p) {
             // versionCheckDone closes the self-update, the last way out here, so the agent
             // failure comes back as fatal 1000.
             p.clientRecoveryUsed = p.trackAgentUpdate = p.versionCheckDone = true;
         }),
         true, 1000, -1, false, With([](WorkerProgress& p) {
             p.clientRecoveryUsed = p.trackAgentUpdate = p.versionCheckDone = true;
         })},
        {"client update failure, agent failure passed: verified download", STATE_UPDATE_CLIENT,
         AgentError(2300), With([](WorkerProgress& p) {
             // Differs from the earlier tracked row only by agentUpdateFailurePassed, and that
             // flag turns the route from the self-update to a verified agent download.
             p.clientRecoveryUsed = p.trackAgentUpdate = p.agentUpdateFailurePassed = true;
         }),
         true, -1, STATE_EXTRACT_AGENT, false, With([](WorkerProgress& p) {
             p.clientRecoveryUsed = p.trackAgentUpdate = p.agentUpdateFailurePassed = p.verifyAgentDownload =
                 true;
         })},
        {"launch failure without secondary logon", STATE_LAUNCH_CLIENT, AgentError(2300), none, false, 37, -1,
         false, none},
        {"launch failure before the client update: update", STATE_LAUNCH_CLIENT, AgentError(2300), none, true,
         -1, STATE_UPDATE_CLIENT, false, none},
        {"launch failure after the update: track the agent update", STATE_LAUNCH_CLIENT, AgentError(2300),
         With([](WorkerProgress& p) { p.clientUpdated = true; }), true, -1, STATE_UPDATE_AGENT, true,
         With([](WorkerProgress& p) { p.clientUpdated = p.trackAgentUpdate = true; })},
        {"launch failure after a recovery", STATE_LAUNCH_CLIENT, AgentError(2300),
         With([](WorkerProgress& p) { p.clientUpdated = p.clientRecoveryUsed = p.trackAgentUpdate = true; }),
         true, -1, STATE_UPDATE_BOOTSTRAPPER, false, With([](WorkerProgress& p) {
             // clientUpdated rules out another client update and trackAgentUpdate rules out
             // another tracked agent update, which leaves the self-update.
             p.clientUpdated = p.clientRecoveryUsed = p.trackAgentUpdate = p.checkSetupUpdate = true;
         })},
        {"registration retry", STATE_CHECK_UNREGISTERED_CLIENT, AgentError(2300), none, true, -1,
         STATE_CHECK_CLIENT, false, With([](WorkerProgress& p) { p.registrationRetries = 1; })},
        {"fourth registration retry", STATE_CHECK_UNREGISTERED_CLIENT, AgentError(2300),
         With([](WorkerProgress& p) { p.registrationRetries = 3; }), true, -1, STATE_CHECK_CLIENT, false,
         With([](WorkerProgress& p) { p.registrationRetries = 4; })},
        {"fifth registration failure is fatal", STATE_CHECK_UNREGISTERED_CLIENT, AgentError(2300),
         With([](WorkerProgress& p) { p.registrationRetries = 4; }), true, 1000, -1, false,
         With([](WorkerProgress& p) { p.registrationRetries = 4; })},
    };
    for (const RouteCase& c : cases) {
        // RouteException writes to the progress, so each row works on its own copy and the table
        // stays constant.
        WorkerProgress progress = c.before;
        int logonQueries = 0;
        // Counts its calls as well as answering, so the test can tell whether the policy asked at
        // all.
        const std::function<bool()> logon = [&] {
            ++logonQueries;
            return c.secondaryLogon;
        };
        const RouteResult result = RouteException(c.exception, c.state, progress, logon);
        if (c.fatalCode >= 0) {
            // Must be an ASSERT: the next line dereferences the optional, which is undefined when
            // empty. A failure here leaves the test, so later rows do not run.
            ASSERT_TRUE(result.fatal.has_value()) << c.name;
            EXPECT_EQ(result.fatal->GetCode(), c.fatalCode) << c.name;
            // An equal code means the failure was passed on, so its agent code must survive: agent
            // 2300 during install gives 1000 with agent code 2300. In the launch row without
            // secondary logon, 1000 turns into 37 and the check is skipped.
            if (c.fatalCode == c.exception.GetCode()) {
                EXPECT_EQ(result.fatal->GetAgentCode(), c.exception.GetAgentCode()) << c.name;
            }
        } else {
            EXPECT_FALSE(result.fatal.has_value()) << c.name;
            EXPECT_EQ(result.nextState, c.nextState) << c.name;
        }
        EXPECT_EQ(result.resetAgentRecord, c.resetAgentRecord) << c.name;
        EXPECT_TRUE(progress == c.after) << c.name;
        // The logon question is asked exactly once per launch failure, whatever the route, and not
        // at all in the other states.
        EXPECT_EQ(logonQueries, c.state == STATE_LAUNCH_CLIENT ? 1 : 0) << c.name;
    }
}

TEST(ExceptionPolicyTest, RegistrationFailsFatallyOnTheFifthFailureInARow) {
    // Shared by all the calls below. The retry count lives in it, so a fresh one per call would
    // never reach the limit.
    WorkerProgress progress;
    const std::function<bool()> logon = [] { return true; };
    // Carries a parameter so the end of the test can show that the retries lose nothing from the
    // original failure.
    const BootstrapperException failure = AgentError(2300, {{"k", "v"}});
    // Each failure up to the limit returns to the client check. The routing table agrees: a count
    // of 3 goes to 4 and retries, while a count of 4 is fatal.
    for (int i = 0; i < POLICY_REGISTRATION_RETRIES; ++i) {
        const RouteResult result = RouteException(failure, STATE_CHECK_UNREGISTERED_CLIENT, progress, logon);
        ASSERT_FALSE(result.fatal.has_value()) << i;
        EXPECT_EQ(result.nextState, STATE_CHECK_CLIENT);
    }
    // The retries are used up, so the same failure in the same state now comes back as fatal, with
    // its agent code and parameters.
    const RouteResult fifth = RouteException(failure, STATE_CHECK_UNREGISTERED_CLIENT, progress, logon);
    ASSERT_TRUE(fifth.fatal.has_value());
    EXPECT_EQ(fifth.fatal->GetAgentCode(), 2300);
    EXPECT_EQ(fifth.fatal->GetParameters(), failure.GetParameters());
}

}  // namespace
}  // namespace Bootstrapper
