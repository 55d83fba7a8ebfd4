// The agent driver: listener events folded into two product records, and the worker's waits on them.
#include "bootstrapper/driver/AgentManager.h"

#include <iomanip>
#include <sstream>
#include <utility>

#include "agent/core/AgentManagerImpl.h"
#include "agent/operation/GameResource.h"
#include "agent/server/AgentServer.h"
#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/worker/ports/ControllerPort.h"
#include "bootstrapper/worker/ports/ProgressZone.h"
#include "foundation/json/Writer.h"
#include "foundation/log/Log.h"
#include "foundation/text/Path.h"
#include "foundation/text/String.h"
#include "foundation/time/Time.h"

namespace Bootstrapper {
namespace {

qmch::log::LogSource g_source("BSAgentManager", qmch::log::LEVEL_DEBUG);
using qmch::log::LEVEL_DEBUG;
using qmch::log::LEVEL_ERROR;
using qmch::log::LEVEL_INFO;
using qmch::log::LEVEL_WARNING;

constexpr int32_t AGENT_CODE_SECOND_INSTALL = 2600;
// Fifteen seconds, the time one impediment may last before it counts as an error.
constexpr int64_t IMPEDIMENT_LIMIT_NS = 15000000000LL;

// Codes in this range are conditions that may pass by themselves. They get a grace period, whereas
// other error codes end an update at once.
bool IsImpediment(int32_t code) {
    return code >= Agent::ERROR_IMPEDIMENT_FIRST && code <= Agent::ERROR_IMPEDIMENT_LAST;
}

// Codes that the launch wait reports as a failed start. Both ends of the range belong to it.
bool IsLaunchFailure(int32_t code) {
    return (code >= 2100 && code <= 3003) || code == 1 || code == 2;
}

}  // namespace

std::unique_ptr<Agent::AgentManager> MakeRealAgentClient(const std::string& mode, const std::string& basePath,
                                                         const std::string& locale, int32_t transport,
                                                         const std::string& session) {
    Agent::Scoped<Agent::AgentServer> server =
        Agent::MakeScoped<Agent::AgentServer>(mode, basePath, locale, transport, session);
    return std::make_unique<Agent::AgentManagerImpl>(server);
}

// ---- impediments

ImpedimentTracker::ImpedimentTracker(std::function<int64_t()> nanoseconds)
    : m_nanoseconds(std::move(nanoseconds)) {}

// One tracker for the whole process, used by each driver that is not given its own, so an
// impediment's clock carries on from one wait to the next. The local static is made at the first
// call, and the language guarantees that this happens once even with several threads.
ImpedimentTracker& ImpedimentTracker::Process() {
    static ImpedimentTracker s_tracker([] { return Veltrane::Time::GetNanoseconds(); });
    return s_tracker;
}

// Times how long the same impediment lasts. A first or different code starts the clock, the same
// code past the limit throws, and code 0 stops it. A code that is neither 0 nor an impediment
// leaves the clock alone.
void ImpedimentTracker::Check(int32_t code, const std::map<std::string, std::string>& details) {
    std::unique_lock<std::mutex> lock(m_lock);
    if (IsImpediment(code)) {
        const int64_t now = m_nanoseconds();
        if (code != m_code) {
            m_code = code;
            // A change from one impediment to another starts again from zero, so the limit applies
            // to each code by itself and not to their sum.
            m_start = now;
        } else if (now - m_start > IMPEDIMENT_LIMIT_NS) {
            // Unlocked before logging and throwing, so that the tracker is free while the error is
            // handled. The code and the start time stay, so another check with the same code
            // throws again until a 0 has been seen. The test is strict: exactly 15 seconds still
            // passes.
            lock.unlock();
            QMCH_LOG(g_source, LEVEL_ERROR) << "Impediment timeout error occurred while updating: " << code;
            throw AgentException(code, details);
        }
        return;
    }
    // Reached with 0 once the record shows no error; the second test keeps the message from
    // appearing when no impediment was running.
    if (code == 0 && m_code != 0) {
        const double seconds = static_cast<double>(m_nanoseconds() - m_start) / 1e9;
        m_code = 0;
        m_start = 0;
        lock.unlock();
        std::ostringstream text;
        // The precision counts significant digits, not decimals: 3.14159 is written as 3.1 and
        // 12.6 as 13.
        text << std::setprecision(2) << seconds;
        QMCH_LOG(g_source, LEVEL_WARNING)
            << "Agent update impedimente resolved in " << text.str() << " seconds";
    }
}

// ---- records

AgentManager::ProductRecordValues AgentManager::ProductRecord::Read() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_values;
}

// Puts all values back to their defaults, except that the progress survives unless the caller asks
// to clear it. It does not signal the event, as there is nothing new for a waiter. Callers reset
// before they send a request, so that an answer to an older one is not taken for the new one.
void AgentManager::ProductRecord::Reset(bool clearProgress) {
    std::lock_guard<std::mutex> lock(m_lock);
    const double progress = m_values.progress;
    m_values = ProductRecordValues();
    if (!clearProgress) m_values.progress = progress;
}

void AgentManager::ProductRecord::ClearError(int32_t code) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Another code means that a newer error has replaced the resolved one, and that one must
        // stay.
        if (m_values.errorCode != code) return;
        m_values.errorCode = 0;
    }
    // Signalled after the lock is released, so the woken thread can read the record straight away.
    m_event.Set();
}

// The one way for listener events to write to a record: the change is made under the lock, then a
// waiter is woken. The function must not use the same record again, since the mutex is not
// recursive. An empty function is a plain wake-up.
void AgentManager::ProductRecord::Change(const std::function<void(ProductRecordValues&)>& change) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        change(m_values);
    }
    m_event.Set();
}

// ---- life

AgentManager::AgentManager(Collaborators collaborators)
    : m_parts(std::move(collaborators)),
      m_impediments(m_parts.impediments ? *m_parts.impediments : ImpedimentTracker::Process()) {
    // The clock can be supplied from outside, which lets the launch deadline run on a controlled
    // time; without one the system's time is used.
    if (!m_parts.milliseconds) {
        m_parts.milliseconds = [] { return static_cast<int64_t>(Veltrane::Time::GetMilliseconds()); };
    }
}

AgentManager::~AgentManager() {
    // The policy thread ends first: it reads the listener list and calls the install context.
    if (m_agentClient) {
        m_agentClient->Stop();
        m_agentClient->RemoveListener(this);
    }
    {
        std::lock_guard<std::mutex> lock(m_contextLock);
        // The install context is taken out and destroyed while the client still exists, because it
        // was made with a plain pointer to that client.
        if (m_installContext && m_agentClient)
            m_agentClient->RemoveInstallContext(&m_installContext->GetAgentContext());
        m_installContext.reset();
    }
    m_agentClient.reset();
    // Released last, after the client and the context that were set up with its answers.
    m_parts.environment.reset();
}

// A given controller decides alone. Without one the supplied callback is asked, and with neither
// the answer is no, so a wait then needs an event, an error or a deadline to end.
bool AgentManager::QuitRequested(ControllerPort* controller) const {
    if (controller) return controller->IsQuitRequested();
    return m_parts.quitRequested && m_parts.quitRequested();
}

// ---- uids

bool AgentManager::IsAgentUid(const std::string& uid) const {
    // A prefix test, so any uid with this beginning goes to the agent's record. The client's uid
    // has to match as a whole; both tests ignore case.
    return Veltrane::String::StartsWithNoCase(uid, Agent::UID_AGENT_UPDATE_PREFIX);
}

bool AgentManager::IsClientUid(const std::string& uid) const {
    return Veltrane::String::EqualNoCase(uid.c_str(), m_clientUid.c_str());
}

// ---- listener

void AgentManager::OnRegisterPending(const std::string& uid, int32_t code) {
    // Stored for WaitForRegistration, which turns the code into the controller's waiting display.
    auto store = [&](ProductRecordValues& v) { v.pendingCode = code; };
    if (IsAgentUid(uid)) {
        m_agentRecord.Change(store);
    } else if (IsClientUid(uid)) {
        m_clientRecord.Change(store);
    }
}

void AgentManager::OnError(const Agent::AgentErrorData& error) {
    QMCH_LOG(g_source, LEVEL_ERROR) << "Error reported by agent: target=" << error.target
                                    << " code=" << error.code << " message=" << error.message;
    // The code and its details change in one step, so a reader cannot pair a new code with old
    // details.
    auto store = [&](ProductRecordValues& v) {
        v.errorCode = error.code;
        v.errorDetails = error.details;
    };
    // A failure of the agent itself concerns both products, so both records get it and a wait on
    // either one ends. This test comes first; the two below pick a single record.
    if (Veltrane::String::StartsWithNoCase(error.target, Agent::TARGET_AGENT)) {
        m_agentRecord.Change(store);
        m_clientRecord.Change(store);
    } else if (IsAgentUid(error.target)) {
        m_agentRecord.Change(store);
    } else if (IsClientUid(error.target)) {
        m_clientRecord.Change(store);
    }
}

void AgentManager::OnErrorResolved(const std::string& uid, int32_t oldCode) {
    // Errors in the agent's record are not cleared this way; they stay until that record is reset.
    if (!IsClientUid(uid)) return;
    m_clientRecord.ClearError(oldCode);
}

void AgentManager::OnInstallProgress(const std::string& uid,
                                     Agent::Scoped<Agent::InstallProgressInfo> progress) {
    // An event without progress data counts as zero.
    const double fraction = progress ? progress->progress : 0.0;
    if (IsAgentUid(uid)) {
        m_agentRecord.Change([&](ProductRecordValues& v) { v.progress = fraction; });
    } else if (IsClientUid(uid)) {
        m_clientRecord.Change([&](ProductRecordValues& v) { v.progress = fraction; });
    }
}

// Sets the acknowledgement that registration and launch wait for. Two events count: a launch that
// is running and a registration that has finished. Other kinds and states are ignored.
void AgentManager::OnOperationStatus(const std::string& uid, Agent::AgentOpType kind,
                                     Agent::OperationStatus status) {
    // Besides the client's own uid, those with the undetermined prefix are accepted and credited
    // to the client.
    if (!IsClientUid(uid) && !Veltrane::String::StartsWithNoCase(uid, Agent::UID_UNDETERMINED_PREFIX)) return;
    const bool launchRunning = kind == Agent::AGENT_OP_EXECUTE && status == Agent::OPERATION_STATUS_RUNNING;
    const bool registered = kind == Agent::AGENT_OP_REGISTER && status == Agent::OPERATION_STATUS_FINISHED;
    if (launchRunning || registered)
        m_clientRecord.Change([](ProductRecordValues& v) { v.acknowledged = true; });
}

void AgentManager::OnGameDataChanged(const std::string& uid, Agent::Scoped<Agent::GameData> /*data*/) {
    // Nothing is stored. The change is empty and merely wakes the waiter, which then looks at the
    // game data again.
    if (IsClientUid(uid)) m_clientRecord.Change([](ProductRecordValues&) {});
}

void AgentManager::OnGameRemoved(const std::string& /*uid*/) {
    // The uid is not examined, so the removal of another product wakes the client's waiter too.
    // That costs one extra pass, since waits read the record again after waking.
    m_clientRecord.Change([](ProductRecordValues&) {});
}

void AgentManager::OnInstallComplete(const std::string& uid, bool /*newInstall*/) {
    if (IsAgentUid(uid)) {
        // TrackProgress ends on this flag, whatever the last progress value was.
        m_agentRecord.Change([](ProductRecordValues& v) { v.done = true; });
    } else if (IsClientUid(uid)) {
        m_clientRecord.Change([](ProductRecordValues& v) { v.done = true; });
    }
}

void AgentManager::OnClientUpdated(const std::string& uid, const std::string& /*version*/) {
    // An update that has finished ends the wait in the same way as a finished install.
    OnInstallComplete(uid, false);
}

// ---- start and tracking

void AgentManager::StartAgent(int32_t transport, const std::string& sessionHash) {
    std::lock_guard<std::mutex> lock(m_startLock);
    QMCH_LOG(g_source, LEVEL_DEBUG) << "Starting agent";
    // The client is made once and kept. A later call starts the same client again, so a different
    // transport or session hash has no effect then.
    if (!m_agentClient) {
        const AgentDriverEnvironment& env = *m_parts.environment;
        // The path of the copy the user started is preferred; the running executable stands in
        // when it is not set.
        std::string basePath = env.GetProcessPath();
        if (basePath.empty()) basePath = env.GetExecutablePath();
        m_agentClient = m_parts.makeClient("default", basePath, env.GetLocale(), transport, sessionHash);
        // Added before the start, so that the first events already find the listener.
        m_agentClient->AddListener(this);
    }
    m_agentClient->Start();
    m_agentRecord.Reset();
    // Copies are kept under the start lock, so the two getters can be called from other threads
    // without touching the client.
    m_session = m_agentClient->GetSession();
    m_userId = m_agentClient->GetUserId();
}

std::string AgentManager::GetAgentUserId() const {
    std::lock_guard<std::mutex> lock(m_startLock);
    return m_userId;
}

std::string AgentManager::GetSession() const {
    std::lock_guard<std::mutex> lock(m_startLock);
    return m_session;
}

void AgentManager::ResetAgentRecord() {
    m_agentRecord.Reset();
}

void AgentManager::TrackAgentUpdate(ControllerPort* controller) {
    // The reset comes before the request. The other way round, a quick completion could be wiped
    // out and the wait below would not see it.
    m_agentRecord.Reset(true);
    m_agentClient->UpdateAgent();
    TrackProgress(controller, ZONE_UPDATEAGENT, m_agentRecord);
    // Also reached when the user quits, since tracking then returns normally; an agent error
    // leaves by exception and skips it.
    m_agentClient->SetOptInFeedback(true);
}

void AgentManager::UpdateClient(ControllerPort* controller) {
    m_clientRecord.Reset(true);
    QMCH_LOG(g_source, LEVEL_DEBUG) << "Performing client update";
    m_agentClient->UpdateGame(m_clientUid, true);
    // InstallClient stores 1 for disc and 2 for web. Zero or any other value means no install took
    // place in this run, and the plain update zone is used.
    const int32_t source = m_installSource.load();
    const int32_t zone = source == 1   ? ZONE_UPDATECLIENT_DISC
                         : source == 2 ? ZONE_UPDATECLIENT_WEB
                                       : ZONE_UPDATECLIENT;
    TrackProgress(controller, zone, m_clientRecord);
}

// Waits in short slices until the record is done or the user quits. It returns normally in both
// cases, so a caller that must tell them apart has to ask again. Errors leave as exceptions from
// the check inside the loop.
void AgentManager::TrackProgress(ControllerPort* controller, int32_t zone, ProductRecord& record) {
    QMCH_LOG(g_source, LEVEL_DEBUG) << "Tracking agent progress for zone: " << GetProgressZoneName(zone);
    while (!QuitRequested(controller) && !record.Read().done) {
        const bool woken = record.Wait(SLICE_MS);
        // Every slice, so a silent agent cannot hold an impediment for ever.
        CheckImpediment(record);
        // A slice that merely ran out brings no news, so the controller is told just after a real
        // event.
        if (woken && controller) controller->SetProgress(zone, static_cast<float>(record.Read().progress));
    }
}

void AgentManager::CheckImpediment(const ProductRecord& record) {
    // One copy serves all the tests below, so the code cannot change between them.
    const ProductRecordValues values = record.Read();
    if (IsImpediment(values.errorCode)) {
        // The tracker decides: within the limit it returns and the wait goes on, beyond it it
        // throws.
        m_impediments.Check(values.errorCode, values.errorDetails);
        return;
    }
    CheckRecordError(values);
    // Any other error has already thrown in the line above, so the code here is 0. That tells the
    // tracker that a running impediment is over.
    m_impediments.Check(values.errorCode, values.errorDetails);
}

// Throws for any code but 0. Impediments get no grace here; CheckImpediment sorts them out before
// it calls this.
void AgentManager::CheckRecordError(const ProductRecordValues& values) {
    if (values.errorCode == 0) return;
    QMCH_LOG(g_source, LEVEL_ERROR) << "Fatal error occurred while updating: " << values.errorCode;
    throw AgentException(values.errorCode, values.errorDetails);
}

void AgentManager::CheckClientRecordError() {
    CheckRecordError(m_clientRecord.Read());
}

bool AgentManager::WaitClientEvent(uint32_t milliseconds) {
    // True when an event arrived, false when the time ran out.
    return m_clientRecord.Wait(milliseconds);
}

// ---- the client's product records

AgentClientPort* AgentManager::GetAgentClient() {
    // The driver itself serves as the client port, but not before StartAgent has made the client;
    // until then callers get null.
    return m_agentClient ? this : nullptr;
}

// Copies the agent's view of a product into a plain record. No result means that there is no
// client or that the product is unknown. A product without data still gives a record, with its
// state fields at their defaults and its operations listed.
std::optional<GameRecord> AgentManager::GetGame(const std::string& uid) {
    if (!m_agentClient) return std::nullopt;
    Agent::Scoped<Agent::GameResource> game = m_agentClient->FindGame(uid);
    if (!game) return std::nullopt;
    GameRecord record;
    Agent::Scoped<Agent::GameData> data = game->GetGameData();
    if (data) {
        Agent::Scoped<Agent::ServerData> server = data->serverData.Get();
        record.stateKnown = server->stateKnown;
        record.installed = server->installed;
    }
    for (const Agent::Scoped<Agent::Operation>& operation : game->GetOperations()) {
        record.operations.push_back({operation->GetType(), operation->GetState()});
    }
    return record;
}

bool AgentManager::IsOperationActive(Agent::AgentOpType kind) {
    std::optional<GameRecord> record = GetGame(m_clientUid);
    // An unknown product counts as having no active operation.
    return record && record->HasOpenOperation(kind);
}

bool AgentManager::IsClientUpdateActive() {
    // An update runs as an install operation, so this covers first installs as well.
    return IsOperationActive(Agent::AGENT_OP_INSTALL);
}

bool AgentManager::IsClientLaunchActive() {
    return IsOperationActive(Agent::AGENT_OP_EXECUTE);
}

// ---- registration

void AgentManager::WaitForRegistration(ControllerPort* controller, bool applyPendingRule) {
    // Turns the waiting display off on every way out, including an exception. It acts just when
    // the pending rule is in force, because otherwise this wait did not turn it on.
    struct ClearWaiting {
        ControllerPort* controller;
        bool active;
        ~ClearWaiting() {
            if (active && controller) controller->SetWaitingForAgent(false);
        }
    } clearWaiting{controller, applyPendingRule};
    while (!QuitRequested(controller) && !m_clientRecord.Read().acknowledged) {
        // A slice without an event goes back to the loop's condition, which is where a quit is
        // noticed.
        if (!m_clientRecord.Wait(SLICE_MS)) continue;
        const ProductRecordValues values = m_clientRecord.Read();
        if (applyPendingRule && values.pendingCode == REGISTER_PENDING_WAIT && controller) {
            controller->SetWaitingForAgent(true);
        }
        // An error ends the wait without an exception. The code stays in the record, and
        // CheckClientRecordError is what turns it into one.
        if (values.errorCode != 0) return;
    }
}

void AgentManager::RegisterClientFolder(ControllerPort* controller, const std::string& folder) {
    // Cleared before the request goes out, or the acknowledgement of an earlier registration would
    // end the wait at once.
    m_clientRecord.Reset();
    json::Object instructions;
    instructions["install_dir"] = json::String(folder);
    std::string text;
    json::Writer writer(text);
    json::UnknownElement(instructions).Accept(writer);
    m_agentClient->RegisterInstructions(m_clientUid, text);
    WaitForRegistration(controller, false);
}

void AgentManager::RegisterClientInstructions(ControllerPort* controller, const std::string& productCode) {
    m_clientRecord.Reset();
    m_agentClient->RegisterInstallInstructions(productCode, m_parts.environment->GetPatchUrl(), "", "", "",
                                               m_clientUid);
    // Unlike the folder registration, this one applies the pending rule, so the user is shown that
    // the agent is being waited for.
    WaitForRegistration(controller, true);
}

// ---- install

void AgentManager::InstallClient(ControllerPort* controller, const std::string& patchUrl,
                                 const std::string& productCode, const std::string& locale,
                                 const std::string& region, bool appsFolderMode,
                                 const std::string& tomePath) {
    m_clientRecord.Reset(true);
    DriverInstallContext* context = nullptr;
    {
        // The lock covers the making of the context and nothing after it. The form's answers come
        // in through methods that take the same lock, so holding it during the wait below would
        // block them for ever.
        std::lock_guard<std::mutex> lock(m_contextLock);
        // The context stays until the driver is destroyed, so one driver can run a single install.
        if (m_installContext) throw AgentException(AGENT_CODE_SECOND_INSTALL);
        InstallContextArguments arguments{tomePath, m_agentClient.get(), controller, m_clientUid,
                                          patchUrl, productCode,         locale,     region};
        m_installContext = m_parts.makeInstallContext(arguments);
        // Used below without the lock. This holds because nothing but the destructor releases the
        // context.
        context = m_installContext.get();
        // Remembered for later launches, which then pass on the language and region.
        m_hasInstallContext = true;
    }
    (void)m_agentClient->AddInstallContext(&context->GetAgentContext());
    context->AddEntry(locale);
    // In this mode the user is not asked: folder and shortcut are set here and the answers are
    // marked final, so the wait below needs no form.
    if (appsFolderMode) {
        context->SetInstallFolder(
            Veltrane::String::JoinPathString("Quillmarch", m_parts.environment->GetBaseFolder().c_str()));
        SetInstallShortcut(true);
        FinishInstallAnswers();
    }
    // The context gets a function and not a value, so that it sees errors that arrive while it
    // waits.
    context->WaitForAnswers([this] { return m_clientRecord.Read().errorCode; });
    int32_t zone = ZONE_INSTALLCLIENT_WEB;
    if (!tomePath.empty()) {
        // Stored before tracking starts, so that a following UpdateClient reports in the matching
        // zone.
        m_installSource = 1;
        zone = ZONE_INSTALLCLIENT_DISC;
    } else {
        m_installSource = 2;
    }
    TrackProgress(controller, zone, m_clientRecord);
}

void AgentManager::FinishInstallAnswers() {
    std::lock_guard<std::mutex> lock(m_contextLock);
    // Does nothing before an install has begun, so the form may call it at any time.
    if (m_installContext) m_installContext->FinishAnswers();
}

void AgentManager::SetInstallShortcut(bool shortcut) {
    std::lock_guard<std::mutex> lock(m_contextLock);
    if (m_installContext) m_installContext->SetShortcut(shortcut);
}

SimpleInstallContext* AgentManager::GetInstallContext() {
    std::lock_guard<std::mutex> lock(m_contextLock);
    // Null before an install has begun and also for a context that is not the program's own. The
    // pointer stays owned by the driver.
    return m_installContext ? m_installContext->GetSimpleContext() : nullptr;
}

// ---- launch

void AgentManager::QuoteArgument(std::vector<std::string>& arguments, const std::string& prefix,
                                 const std::string& value) {
    size_t end = value.size();
    while (end > 0 && (value[end - 1] == ' ' || value[end - 1] == '\t' || value[end - 1] == '\\')) --end;
    std::string quoted;
    // Length of the run of backslashes directly before the current character; any other character
    // sets it back to 0.
    size_t backslashes = 0;
    for (size_t i = 0; i < end; ++i) {
        const char c = value[i];
        if (c == '"' || c == '\'') {
            // Backslashes before a quote are doubled, so that they stay backslashes.
            quoted.append(backslashes, '\\');
            // The run has been copied once already, so doubling it takes one more copy, and this
            // last backslash escapes the quote. For a\"b the result is a\\\"b: one backslash from
            // the value, one from the doubling and one for the quote.
            quoted += '\\';
        }
        backslashes = c == '\\' ? backslashes + 1 : 0;
        quoted += c;
    }
    arguments.push_back(prefix + quoted);
}

void AgentManager::AppendInstallContextItems(std::vector<std::string>& arguments) const {
    // Applies once InstallClient has made a context in this run; a launch of a client that was
    // already there carries neither item.
    if (!m_hasInstallContext.load()) return;
    const AgentDriverEnvironment& env = *m_parts.environment;
    const std::string locale = env.GetLocale();
    QuoteArgument(arguments, "--setlanguage=", locale);
    QuoteArgument(arguments, "--setregion=", env.GetRegionForLocale(locale));
}

std::vector<std::string> AgentManager::BuildLaunchArguments() const {
    const AgentDriverEnvironment& env = *m_parts.environment;
    // The user's own arguments come first and the driver's are added after them.
    std::vector<std::string> arguments = env.GetPassThroughArguments();
    if (!env.IsQuelthTool()) {
        std::string gamePath = env.GetGamePath();
        // Without a configured game path the folder of the copy the user started is used, or the
        // running executable's folder when that copy is unknown.
        if (gamePath.empty())
            gamePath = env.GetProcessPath().empty() ? env.GetExecutableFolder() : env.GetProcessFolder();
        QuoteArgument(arguments, "--gamepath=", gamePath);
        QuoteArgument(arguments, "--game=", env.GetGameUid());
    }
    AppendInstallContextItems(arguments);
    return arguments;
}

std::vector<std::string> AgentManager::BuildInstallLaunchArguments() const {
    // Not const here, unlike in BuildLaunchArguments, because detecting the media is not a const
    // call.
    AgentDriverEnvironment& env = *m_parts.environment;
    std::vector<std::string> arguments = env.GetPassThroughArguments();
    if (!env.IsQuelthTool()) {
        const std::string locale = env.GetLocale();
        arguments.push_back("--install");
        QuoteArgument(arguments, "--game=", env.GetGameUid());
        QuoteArgument(arguments, "--installlocale=", locale);
        QuoteArgument(arguments, "--installregion=", env.GetRegionForLocale(locale));
        // Detected once, so that the choice of install kind and its path rest on the same answer.
        const InstallMedia media = env.DetectMedia();
        if (media.found) {
            arguments.push_back("--diskinstall");
            // With a disc id the whole media folder is passed on, otherwise the path of the tome
            // found there.
            QuoteArgument(arguments,
                          "--tomepath=", media.discIdPresent ? media.mediaFolder : media.discTomePath);
            if (!media.installInformation.empty()) {
                QuoteArgument(arguments, "--majorinstallver=", media.installInformation);
            }
        } else {
            arguments.push_back("--torrentinstall");
        }
    }
    AppendInstallContextItems(arguments);
    const std::string metadata = env.GetMetadata();
    // The item has no leading dashes and is left out when there is no metadata.
    if (!metadata.empty()) QuoteArgument(arguments, "Client.ExternalMetadata=", metadata);
    return arguments;
}

void AgentManager::LaunchClient() {
    QMCH_LOG(g_source, LEVEL_INFO) << "Agent launching client to launch "
                                   << m_parts.environment->GetGameUid();
    HandleLaunchResult(BuildLaunchArguments());
}

void AgentManager::LaunchClientToInstall() {
    QMCH_LOG(g_source, LEVEL_INFO) << "Agent launching client to install "
                                   << m_parts.environment->GetGameUid();
    HandleLaunchResult(BuildInstallLaunchArguments());
}

void AgentManager::HandleLaunchResult(const std::vector<std::string>& arguments) {
    // Clears an earlier acknowledgement or error, which would otherwise be taken for the result of
    // this launch.
    m_clientRecord.Reset();
    m_agentClient->LaunchGameWithArguments(m_clientUid, arguments);
    const int64_t deadline = m_parts.milliseconds() + LAUNCH_WAIT_LIMIT_MS;
    ProductRecordValues values = m_clientRecord.Read();
    // Ends on an acknowledgement, an error or the deadline. The record is read again after each
    // slice, whether or not an event came.
    while (!values.acknowledged && values.errorCode == 0) {
        // No controller is at hand here, so the supplied callback answers. A quit returns
        // normally, just as a successful launch does.
        if (QuitRequested(nullptr)) {
            QMCH_LOG(g_source, LEVEL_INFO) << "Launch wait ended by quit.";
            return;
        }
        if (m_parts.milliseconds() >= deadline) break;
        (void)m_clientRecord.Wait(SLICE_MS);
        values = m_clientRecord.Read();
    }
    const int32_t code = values.errorCode;
    // The conflict is tested before the general range, so it gets its own error even if its code
    // lies within that range.
    if (code == Agent::ERROR_LAUNCH_CONFLICT) {
        QMCH_LOG(g_source, LEVEL_ERROR) << "Failed to launch Quillmarch due to conflict: " << code;
        throw BootstrapperException(ERROR_CLIENT_BUSY);
    }
    // Tested before the acknowledgement, so a launch that was seen running but also reported such
    // a code counts as failed.
    if (IsLaunchFailure(code)) {
        QMCH_LOG(g_source, LEVEL_ERROR) << "Failed to launch Quillmarch via agent: " << code;
        throw BootstrapperException(ERROR_CLIENT_START);
    }
    if (values.acknowledged) {
        QMCH_LOG(g_source, LEVEL_INFO) << "Quillmarch launched successfully.";
        return;
    }
    // Left over are the deadline passing in silence and error codes outside the launch range, both
    // without an acknowledgement.
    QMCH_LOG(g_source, LEVEL_INFO) << "Failed to launch Quillmarch due to ongoing operations (or unknown).";
    throw BootstrapperException(ERROR_CLIENT_START);
}

}  // namespace Bootstrapper
