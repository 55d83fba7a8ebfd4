// The analytics report functions and the process-wide session and step state.
#include "analytics/report/Reports.h"

#include <chrono>
#include <mutex>

#include "analytics/Version.h"
#include "analytics/report/AnalyticsManager.h"
#include "analytics/report/Collaborators.h"
#include "analytics/sink/Logger.h"
#include "foundation/log/Log.h"

namespace qma::analytics {

namespace {

// Turns program events into analytics messages and remembers what later messages need: the session
// record, the game uid, the setup flag and the last step. Each report copies that state under its
// lock, fills a Logger and closes the event with the session context, a timestamp and the program
// version. Reports other than errors then store their step, which error reports send as the place
// where things went wrong. ReportSessionStart fills the state, so it should come before the
// others.
qmch::log::LogSource g_source("Analytics", qmch::log::LEVEL_DEBUG);

// Written by the worker and the UI thread, read by error reports on either: always under the lock.
struct ReportState {
    // Not recursive: code holding it must not call GetSessionRecord, GetLastStep, SetLastStep or
    // anything that reaches them, such as FinishEvent.
    std::mutex lock;
    SessionRecord session;
    std::string lastStep = "Unknown";
    std::string gameUid = "Unknown";
    bool setup = false;
};

ReportState& State() {
    static ReportState state;
    return state;
}

void SetLastStep(const std::string& step) {
    std::lock_guard<std::mutex> lock(State().lock);
    State().lastStep = step;
}

// Context, timestamp and custom variables close every event, in this order.
void FinishEvent(Logger& logger) {
    logger.SetContext(GetSessionRecord());
    logger.AddInt64("timestamp", GetTimestamp());
    logger.AddCustomVariables(CustomVariables{"BootstrapperVersion", kVersionText});
}

void SendSessionReport(const std::string& step) {
    std::string gameUid;
    std::string locale;
    bool setup = false;
    bool inGameRoom = false;
    {
        // The values are copied out first because FinishEvent takes this lock again and the
        // callbacks should not run under it.
        std::lock_guard<std::mutex> lock(State().lock);
        gameUid = State().gameUid;
        locale = State().session.locale;
        setup = State().setup;
        inGameRoom = State().session.inGameRoom;
    }
    const Collaborators collaborators = GetCollaborators();
    {
        Logger logger;
        logger.SetSinkType(SINK_TYPE_BI);
        logger.BeginEvent(MESSAGE_SESSION);
        logger.AddString("step", step);
        logger.AddString("uuid", collaborators.getOrCreateUserUUID());
        logger.AddString("game_uid", gameUid);
        logger.AddString("game_locale", locale);
        logger.AddInt("bootstrapper_version", kBuildNumber);
        logger.AddBool("is_bootstrapper_setup", setup);
        logger.AddBool("is_igr_mode", inGameRoom);
        FinishEvent(logger);
    }
    // Stored after the Logger is gone, so an error raised while this event is built still names
    // the previous step.
    SetLastStep(step);
}

}  // namespace

const char* GetErrorTypeText(int type) {
    // Indexed by the error type, so the order must match the type numbers; a number outside 0 to 2
    // gives an empty text.
    static const char* const kTexts[] = {"bootstrapper error-impression", "bootstrapper error-click-through",
                                         "bootstrapper error-invisible"};
    return type >= 0 && type < 3 ? kTexts[type] : "";
}

uint64_t ParseSessionId(const std::string& text) {
    // UINT64_MAX stands for no usable id. Unlike strtoull, leading blanks and signs are refused,
    // so " 12" and "-1" end here, while "12ab" gives 12.
    if (text.empty() || text[0] < '0' || text[0] > '9') return UINT64_MAX;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so nothing wraps. With 1844674407370955161 read so far, a next
        // digit 5 just reaches UINT64_MAX, while for 6 the limit drops to 1844674407370955160 and
        // the value saturates.
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;  // saturates, as strtoull does
        value = value * 10 + digit;
    }
    return value;
}

uint64_t GetTimestamp() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number.
    return micros < 0 ? 0 : static_cast<uint64_t>(micros);
}

std::string MakeStepName(const std::string& event) {
    bool setup = false;
    {
        std::lock_guard<std::mutex> lock(State().lock);
        setup = State().setup;
    }
    // Game-map mode wins over the setup flag. With neither, the event "start" becomes
    // "launcher-start".
    const char* mode = GetCollaborators().isGameMapMode() ? "conversion" : setup ? "setup" : "launcher";
    return std::string(mode) + "-" + event;
}

SessionRecord GetSessionRecord() {
    std::lock_guard<std::mutex> lock(State().lock);
    return State().session;
}

std::string GetLastStep() {
    std::lock_guard<std::mutex> lock(State().lock);
    return State().lastStep;
}

void ResetReportState() {
    std::lock_guard<std::mutex> lock(State().lock);
    State().session = SessionRecord();
    State().lastStep = "Unknown";
    State().gameUid = "Unknown";
    State().setup = false;
}

void SetSessionInfo(const std::string& sessionIdText, bool inGameRoom) {
    // The state-name lock is taken before the state lock, the same order as in ReportErrorEvent;
    // the reverse order in either place could deadlock the two threads.
    GetCollaborators().withStateNameLock([&] {
        std::lock_guard<std::mutex> lock(State().lock);
        State().session.sessionId = ParseSessionId(sessionIdText);
        State().session.inGameRoom = inGameRoom;
    });
}

void ReportSessionStart(bool sessionCreated, const std::string& installLocale,
                        const std::string& sessionIdText, bool inGameRoom, bool setup,
                        const std::string& gameUid) {
    const Collaborators collaborators = GetCollaborators();
    // Looked up before locking, so the application's callback does not run under the state lock.
    const std::string region = collaborators.getRegionForLocale(installLocale);
    {
        std::lock_guard<std::mutex> lock(State().lock);
        State().session.version = kVersionText;
        State().session.locale = installLocale;
        State().session.region = region;
    }
    // Called between the two locked blocks because it takes the state lock itself, and after the
    // state-name lock.
    SetSessionInfo(sessionIdText, inGameRoom);
    {
        std::lock_guard<std::mutex> lock(State().lock);
        State().gameUid = gameUid;
        // Must be stored before the reports below: MakeStepName picks its prefix from it, and the
        // session report sends it.
        State().setup = setup;
    }
    // A newly created session is announced before its start step, and this event leaves the last
    // step alone.
    if (sessionCreated) {
        Logger logger;
        logger.SetSinkType(SINK_TYPE_BI);
        logger.BeginEvent(MESSAGE_SESSION_GENERATE);
        logger.AddString("uuid", collaborators.getOrCreateUserUUID());
        FinishEvent(logger);
    }
    SendSessionReport(MakeStepName("start"));
}

void ReportSessionStop() {
    SendSessionReport(MakeStepName("stop"));
}

void ReportInstall(const std::string& step, int32_t retailBuild, int32_t betaBuild) {
    bool setup = false;
    {
        std::lock_guard<std::mutex> lock(State().lock);
        setup = State().setup;
    }
    {
        Logger logger;
        logger.SetSinkType(SINK_TYPE_BI);
        logger.BeginEvent(MESSAGE_INSTALL_REPORT);
        // Sent as given, without the mode prefix that session steps get from MakeStepName.
        logger.AddString("step", step);
        logger.AddInt("retail_agent_version", retailBuild);
        logger.AddInt("beta_agent_version", betaBuild);
        logger.AddBool("is_bootstapper_setup", setup);
        FinishEvent(logger);
    }
    SetLastStep(step);
}

void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) {
    {
        Logger logger;
        logger.SetSinkType(SINK_TYPE_BI);
        logger.BeginEvent(MESSAGE_SELF_PATCH);
        logger.AddInt("old_version", kBuildNumber);
        logger.AddInt("new_version", newBuild);
        logger.AddString("mfil_url", manifestUrl);
        FinishEvent(logger);
    }
    // The event itself carries no step; this fixed name only tells later error reports how far the
    // program got.
    SetLastStep("selfupdate");
}

void ReportErrorEvent(int type, const std::string& message, const std::string& context) {
    if (message.empty()) return;
    const Collaborators collaborators = GetCollaborators();
    // Held for the whole event, so the state name cannot change under a report by code that
    // honours this lock. GetLastStep and FinishEvent take the state lock inside it. The last step
    // is read but not replaced, so several errors in a row name the same step.
    collaborators.withStateNameLock([&] {
        Logger logger;
        logger.SetSinkType(SINK_TYPE_BI);
        logger.BeginEvent(MESSAGE_ERROR);
        logger.AddString("step", GetLastStep());
        logger.AddString("error_type", GetErrorTypeText(type));
        logger.AddString("error_message", message);
        logger.AddString("context", context);
        logger.AddInt("bootstrapper_version", kBuildNumber);
        logger.AddString("bootstrapper_state", collaborators.currentStateName());
        FinishEvent(logger);
    });
}

void ReportError(int type, const std::string& message, const std::string& additionalInfo) {
    // Logged even when the message is empty and ReportErrorEvent then sends nothing.
    QMCH_LOG(g_source, 4) << "Reporting error string: " << message << " additionalInfo: " << additionalInfo;
    ReportErrorEvent(type, message, additionalInfo);
}

void ReportErrorCode(int code, const std::string& additionalInfo) {
    // The display text serves as the message, so a callback that returns an empty text drops the
    // report.
    ReportErrorEvent(ERROR_TYPE_INVISIBLE, GetCollaborators().errorDisplayText(code), additionalInfo);
}

}  // namespace qma::analytics
