// The client core: public operations marshalled onto the policy thread, registration, opt-in, games-known
// bookkeeping and the routing of reports to listeners and install contexts.
#include "agent/core/AgentManagerImpl.h"

#include "agent/json/ValueReaders.h"
#include "agent/message/AgentLaunchException.h"
#include "agent/message/GameListMessage.h"
#include "agent/operation/OperationMessage.h"
#include "agent/operation/ProductOperations.h"
#include "agent/operation/RegisterOperation.h"
#include "foundation/json/Writer.h"
#include "foundation/log/Log.h"
#include "platform/process/Foreground.h"

namespace Agent {
namespace {

// Turns public calls into work on one policy thread, and what that thread finds into events.
// Dispatch runs work at once on that thread and queues it from any other; the work looks up a
// product's operation by uid and kind, changes its state and triggers its policy. The Report
// methods go the other way, to the listeners through Notify or to a uid's install context through
// CallContext, with counted records copied first. Start creates the thread, Stop cancels the
// session and joins the thread, and a stopped manager stays stopped.
constexpr const char* GAMES_LIST_POLICY = "games list policy";

// Null on threads that run no manager's turns. It holds the manager and not a flag, so that one
// manager's policy thread calling into another manager is still queued there.
thread_local const AgentManagerImpl* t_policyOwner = nullptr;

// Marks the calling thread as the manager's policy thread for a scope.
class PolicyOwnerScope {
public:
    // The earlier owner is kept and put back at the end of the scope, so scopes may nest, even for
    // different managers.
    explicit PolicyOwnerScope(const AgentManagerImpl* owner) : m_previous(t_policyOwner) {
        t_policyOwner = owner;
    }
    ~PolicyOwnerScope() { t_policyOwner = m_previous; }
    PolicyOwnerScope(const PolicyOwnerScope&) = delete;
    PolicyOwnerScope& operator=(const PolicyOwnerScope&) = delete;

private:
    const AgentManagerImpl* m_previous;
};

// The desktop app and the client are not games: the Report methods that test this raise no event
// for them.
bool Skipped(const std::string& uid) {
    return IsDesktopAppOrClient(uid);
}

qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}

}  // namespace

// Writes the patch URL first, even when empty, and leaves out every other value that is empty.
// With only a URL u and a product p the text is { "instructions_patch_url" : "u",
// "instructions_product" : "p" }.
std::string BuildInstallInstructionsText(const std::string& product, const std::string& patchUrl,
                                         const std::string& localeHint, const std::string& regionHint,
                                         const std::string& installFolder) {
    std::string text = "{ ";
    auto member = [&text](const char* name, const std::string& value) {
        // The opening brace and space are two characters, so only a longer text already has a
        // member and needs a comma.
        if (text.size() > 2) text += ", ";
        text += "\"";
        text += name;
        text += "\" : ";
        AppendJsonString(text, value);
    };
    member("instructions_patch_url", patchUrl);
    if (!product.empty()) member("instructions_product", product);
    if (!localeHint.empty()) member("primary_locale_hint", localeHint);
    if (!regionHint.empty()) member("patch_region_hint", regionHint);
    if (!installFolder.empty()) {
        std::string folder = installFolder.substr(0, 259);
        for (char& c : folder) {
            if (c == '\\') c = '/';
        }
        // The size test keeps a folder that is just one slash from becoming empty.
        if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        member("install_dir", folder);
    }
    return text + " }";
}

AgentManagerImpl::AgentManagerImpl(Scoped<AgentSession> server, PolicyClock& clock)
    : m_policyHandler(MakeScoped<PolicyHandler>(clock)),
      m_products(m_policyHandler, m_disabledFlag),
      m_server(std::move(server)),
      m_driver(*m_server, *this, *m_policyHandler, m_tasks, m_stopRequested) {
    // No policy thread exists yet, so this only queues the opt-in request, which waits in m_tasks
    // until turns are run.
    SetOptInFeedback(true);
}

AgentManagerImpl::~AgentManagerImpl() {
    // The policy thread must be joined before the handler and the products are cleared, or a turn
    // could still be using them.
    Stop();
    // Messages hold their products and operations, which hold the handler: break the cycles.
    m_policyHandler->Clear();
    m_products.Clear();
}

bool AgentManagerImpl::OnPolicyThread() const {
    return t_policyOwner == this;
}

// Runs one turn on the calling thread, marked as the owner so that public calls made during the
// turn run in place, as they do on the real policy thread.
void AgentManagerImpl::RunTurnForTesting() {
    PolicyOwnerScope owner(this);
    m_driver.RunTurn();
}

// self is the manager that Start passed in. It has to outlive the thread, which holds because the
// destructor joins through Stop.
void* AgentManagerImpl::ThreadEntry(void* self) {
    auto* manager = static_cast<AgentManagerImpl*>(self);
    PolicyOwnerScope owner(manager);
    manager->m_driver.RunPolicyThread();
    return nullptr;
}

// On the policy thread the work has finished when this returns; elsewhere it may run long after
// the caller's arguments are gone, so tasks must capture what they need by value.
void AgentManagerImpl::Dispatch(Task work) {
    if (OnPolicyThread()) {
        work();
        return;
    }
    m_tasks.Push(std::move(work));
    // The push comes first, so that the woken thread finds the work.
    m_policyHandler->Wake();
}

// The lifecycle lock keeps Start and Stop from overlapping. A second Start while the thread exists
// creates no other thread.
void AgentManagerImpl::Start() {
    Veltrane::Lock::ScopedLock lock(m_lifecycleLock);
    if (m_stopped) {
        // The session was shut down with the agent; a thread now would talk to nobody.
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Agent client started again after it was stopped; ignored";
        return;
    }
    m_server->AllowLaunches();
    // The flag is read only at this moment: a manager that is disabled when started gets no game
    // list policy from this call.
    if (!m_disabledFlag.load()) {
        m_policyHandler->AddPolicy(
            GAMES_LIST_POLICY,
            MakeScoped<Policy>(300000u, Scoped<BaseMessage>(new GameListMessage(m_products)),
                               m_policyHandler->GetClock().NowMicroseconds()));
    }
    if (m_policyThread == nullptr) {
        m_stopRequested = false;
        if (!Veltrane::Thread::Create(m_policyThread, &AgentManagerImpl::ThreadEntry, this,
                                      "Policy Handler Thread")) {
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Could not start the Policy Handler Thread";
            // With the handle null again, a later Start can try once more and Stop has no thread
            // to wait for.
            m_policyThread = nullptr;
        }
    }
}

// Waits for the policy thread, so it must be called from another one. Later calls return at once,
// which lets the destructor call it after the application has.
void AgentManagerImpl::Stop() {
    Veltrane::Lock::ScopedLock lock(m_lifecycleLock);
    if (m_stopped) return;
    // The flag first: a request the cancel below aborts then ends its run quietly, not as an unreachable
    // agent. The cancel makes a handshake or request in progress give up, so the join does not wait for it.
    m_stopRequested = true;
    m_server->Cancel();
    if (m_policyThread != nullptr) {
        // The thread may be asleep in the handler; waking it lets it see the stop flag.
        m_policyHandler->Wake();
        (void)Veltrane::Thread::Wait(m_policyThread);
        (void)Veltrane::Thread::Release(m_policyThread);
        m_policyThread = nullptr;
    }
    // Shut down only after the join, so that no turn is still using the session.
    m_server->Shutdown();
    m_stopped = true;
}

void AgentManagerImpl::Notify(const Event& event) {
    ListenerRegistry::Notify(event);
}

// A uid not seen before gets its product record here, so every public call that goes through this
// also makes the product known to the client.
Scoped<Operation> AgentManagerImpl::GetOperation(const std::string& uid, AgentOpType kind) {
    return GetGame(uid)->GetOperation(kind, true);
}

void AgentManagerImpl::Trigger(const Scoped<Operation>& operation) {
    operation->TriggerPolicy();
}

// Goes through every product except the desktop app. The product about to be installed or launched
// is not left out; the kind is handed on for the product to act on.
void AgentManagerImpl::CancelOthersBackgroundDownloads(AgentOpType kind) {
    for (const Scoped<GameResource>& product : m_products.All()) {
        if (!IsDesktopApp(product->GetUid())) product->CancelBackgroundDownloads(kind);
    }
}

// An operation of another type is left as it is.
void AgentManagerImpl::RestartInstall(const Scoped<Operation>& operation) {
    if (auto* install = dynamic_cast<InstallOperation*>(operation.get())) install->Restart();
}

// A check still in the start state is already waiting to run, so only one in another state is run
// again.
void AgentManagerImpl::RefreshVersion(const std::string& uid) {
    Scoped<Operation> version = GetOperation(uid, AGENT_OP_VERSION);
    if (version->GetState() == OPERATION_STATE_START) return;
    version->Rerun();
}

void AgentManagerImpl::RefreshGameList() {
    // The policy is found by name, so this must be the name under which Start added it.
    Dispatch([this] { (void)m_policyHandler->TriggerIfStale(GAMES_LIST_POLICY, 100); });
}

void AgentManagerImpl::UpdateAgent() {
    Dispatch([this] {
        // The operation and its policy are made on the first call and kept; later calls only
        // trigger them. m_agentUpdate needs no lock because this work runs on the policy thread
        // alone.
        if (!m_agentUpdate) {
            m_agentUpdate = MakeScoped<AgentUpdateOperation>();
            m_agentUpdate->SetPolicyHandler(m_policyHandler);
            m_policyHandler->AddPolicy(
                m_agentUpdate->GetPolicyName(),
                MakeScoped<Policy>(300000u, Scoped<BaseMessage>(new OperationMessage(m_agentUpdate)),
                                   m_policyHandler->GetClock().NowMicroseconds()));
        }
        m_agentUpdate->TriggerPolicy();
    });
}

void AgentManagerImpl::UpdateGame(const std::string& uid, bool exclusive) {
    Dispatch([this, uid, exclusive] {
        // An exclusive update cancels all operations of every product but the desktop app, the
        // updated product included; otherwise only background downloads are cancelled. The restart
        // has to come after this, or the new install would be cancelled with the rest.
        if (exclusive) {
            for (const Scoped<GameResource>& product : m_products.All()) {
                if (!IsDesktopApp(product->GetUid())) product->CancelOperations();
            }
        } else {
            CancelOthersBackgroundDownloads(AGENT_OP_INSTALL);
        }
        RestartInstall(GetOperation(uid, AGENT_OP_INSTALL));
    });
}

void AgentManagerImpl::CancelUpdate(const std::string& uid) {
    Dispatch([this, uid] {
        Scoped<Operation> install = GetOperation(uid, AGENT_OP_INSTALL);
        // CancelUpdate goes through Abort and AbortUpdate through Cancel, and the two background
        // download calls are paired the same way. The policy is triggered only when the operation
        // returns true.
        if (install->Abort()) Trigger(install);
    });
}

void AgentManagerImpl::AbortUpdate(const std::string& uid) {
    Dispatch([this, uid] {
        Scoped<Operation> install = GetOperation(uid, AGENT_OP_INSTALL);
        if (install->Cancel()) Trigger(install);
    });
}

void AgentManagerImpl::LaunchGameWithArguments(const std::string& uid,
                                               const std::vector<std::string>& arguments) {
    Dispatch([this, uid, arguments] {
        CancelOthersBackgroundDownloads(AGENT_OP_EXECUTE);
        Scoped<Operation> operation = GetOperation(uid, AGENT_OP_EXECUTE);
        const int32_t agentProcess = m_server->GetAgentProcessId();
        // A process id of -1 means there is no agent process to grant the foreground to. A refused
        // grant is only logged, and the launch goes on. The grant is asked for before the launch
        // is queued, so that it is in place when the agent starts the game.
        if (agentProcess != -1 && !platform::window::AllowProcessForeground(agentProcess)) {
            QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG)
                << "No foreground grant for the agent process " << agentProcess;
        }
        auto* execute = dynamic_cast<ExecuteOperation*>(operation.get());
        if (execute != nullptr) {
            execute->QueueLaunch(arguments);
            // When nothing was queued, the operation keeps its state and is not triggered.
            if (execute->HasQueuedLaunches()) {
                execute->SetState(OPERATION_STATE_START);
                Trigger(operation);
            }
        }
        // The version is checked again with each launch, whether or not one was queued.
        RefreshVersion(uid);
    });
}

void AgentManagerImpl::LaunchGame(const std::string& uid) {
    LaunchGameWithArguments(uid, {});
}

void AgentManagerImpl::SetBackgroundDownload(const std::string& uid, bool on) {
    Dispatch([this, uid, on] {
        Scoped<Operation> operation = GetOperation(uid, AGENT_OP_BACKFILL);
        if (auto* backfill = dynamic_cast<BackfillOperation*>(operation.get()))
            backfill->SetBackgroundDownload(on);
        operation->SetAborted(false);
        // An operation in the start state is left to its coming run. A complete one goes back to
        // start and is triggered; in any other state it is triggered with its state unchanged.
        // This holds for switching off as well as on.
        if (operation->GetState() != OPERATION_STATE_START) {
            if (operation->GetState() == OPERATION_STATE_COMPLETE) operation->SetState(OPERATION_STATE_START);
            Trigger(operation);
        }
    });
}

void AgentManagerImpl::CancelBackgroundDownload(const std::string& uid) {
    Dispatch([this, uid] {
        Scoped<Operation> operation = GetOperation(uid, AGENT_OP_BACKFILL);
        if (operation->Abort()) Trigger(operation);
    });
}

void AgentManagerImpl::AbortBackgroundDownload(const std::string& uid) {
    Dispatch([this, uid] {
        Scoped<Operation> operation = GetOperation(uid, AGENT_OP_BACKFILL);
        if (operation->Cancel()) Trigger(operation);
    });
}

void AgentManagerImpl::CheckVersion(const std::string& uid) {
    Dispatch([this, uid] { RefreshVersion(uid); });
}

void AgentManagerImpl::UninstallGame(const std::string& uid) {
    Dispatch([this, uid] {
        Scoped<Operation> uninstall = GetOperation(uid, AGENT_OP_UNINSTALL);
        // A failed uninstall may be asked again, like a finished one.
        if (uninstall->GetState() == OPERATION_STATE_COMPLETE ||
            uninstall->GetState() == OPERATION_STATE_FAILED) {
            // An uninstall in any state other than complete or failed is not started over, so
            // repeated calls do not disturb one under way.
            uninstall->SetState(OPERATION_STATE_START);
            Trigger(uninstall);
        }
        // Triggered whether or not the uninstall itself was restarted, but not while the client is
        // disabled.
        if (!m_disabledFlag.load()) Trigger(GetOperation(uid, AGENT_OP_DELETE_INSTALL_RESOURCE));
    });
}

void AgentManagerImpl::CreateShortcut(const std::string& uid, const std::string& title) {
    Dispatch([this, uid, title] {
        Scoped<Operation> operation = GetOperation(uid, AGENT_OP_CREATE_SHORTCUT);
        if (auto* shortcut = dynamic_cast<CreateShortcutOperation*>(operation.get()))
            shortcut->SetTitle(title);
        // The title is set before the trigger, so that the run it causes has it.
        Trigger(operation);
    });
}

void AgentManagerImpl::AbortAllOperations(const std::string& uid) {
    Dispatch([this, uid] { GetGame(uid)->CancelOperations(); });
}

// The answers are copied on the caller's thread, so the caller may change its record afterwards.
// Null answers count as a record of default values.
void AgentManagerImpl::SetLocalRequest(const std::string& uid, Scoped<LocalRequestInfo> answers) {
    // Always queued: made inside RequestInstallForm it takes effect on the next turn.
    Scoped<LocalRequestInfo> copy = answers ? Snapshot(*answers) : MakeScoped<LocalRequestInfo>();
    // The whole record is replaced, unlike in SubmitParsedData, which merges. The install is
    // triggered after that, so it sees the new answers.
    m_tasks.Push([this, uid, copy] {
        GetGame(uid)->GetGameData()->localRequest = copy;
        Trigger(GetOperation(uid, AGENT_OP_INSTALL));
    });
    m_policyHandler->Wake();
}

void AgentManagerImpl::SubmitParsedData(const std::string& uid, const ParsedData& data) {
    Dispatch([this, uid, data] { GetGame(uid)->MergeParsedData(data); });
}

void AgentManagerImpl::SetOptInFeedback(bool on) {
    // Once a request has succeeded, further calls send nothing, whatever value they ask for. A
    // failure leaves the flag clear, so a later call tries again.
    if (m_optedIn.load()) return;
    json::Object object;
    object["opt_in_feedback"] = json::Boolean(on);
    std::string body;
    json::Writer writer(body);
    writer.Visit(object);
    // Only the finished text crosses to the policy thread, where the request is sent; a result of
    // 0 is success.
    Dispatch([this, body] {
        SendSimpleRequest("/agent", body, [this](int32_t result) {
            if (result == 0) {
                QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "Agent opted into beta successfully";
                m_optedIn.exchange(true);
            } else {
                QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Agent beta optin failed: " << result;
            }
        });
    });
}

void AgentManagerImpl::RegisterInstallInstructions(const std::string& product, const std::string& patchUrl,
                                                   const std::string& localeHint,
                                                   const std::string& regionHint,
                                                   const std::string& installFolder, const std::string& uid) {
    // Without a patch URL there is nothing to register, and the call is dropped without an event.
    if (patchUrl.empty()) return;
    const std::string text =
        BuildInstallInstructionsText(product, patchUrl, localeHint, regionHint, installFolder);
    Dispatch([this, uid, text] { Register(uid, text, false); });
}

void AgentManagerImpl::RegisterInstructions(const std::string& uid, const std::string& jsonText) {
    Dispatch([this, uid, jsonText] { Register(uid, jsonText, true); });
}

// The uid picks the operation in both cases; addUid is true only for text the application supplied
// whole. It is set before the instructions, so that it already holds when they arrive.
void AgentManagerImpl::Register(const std::string& uid, const std::string& text, bool addUid) {
    Scoped<Operation> operation = GetOperation(uid, AGENT_OP_REGISTER);
    auto* reg = dynamic_cast<RegisterOperation*>(operation.get());
    if (reg == nullptr) return;
    reg->SetAddUid(addUid);
    reg->SetInstructions(INSTRUCTIONS_DATA_JSON, text);
}

bool AgentManagerImpl::AddInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    {
        // The test and the insertion share one lock, so two contexts for the same uid cannot both
        // be accepted. The map keeps the bare pointer: the context stays the caller's and must be
        // removed before it is destroyed.
        Veltrane::Lock::ScopedLock lock(m_contextLock);
        if (m_contexts.count(uid) != 0) return false;
        Scoped<GameResource> product = FindGame(uid);
        if (product && product->GetGameData()->serverData->installed) return false;
        m_contexts[uid] = context;
    }
    // Called after the lock is released and before the install is requested, so the context hears
    // that it is attached ahead of any form this install brings.
    context->OnAttached();
    InstallGame(uid, context->GetPatchUrl(), context->GetProduct(), context->GetDatasetValue(),
                context->GetExtraValue(), context->GetInstallType());
    return true;
}

void AgentManagerImpl::RemoveInstallContext(InstallContext* context) {
    const std::string uid = context->GetUid();
    Veltrane::Lock::ScopedLock lock(m_contextLock);
    auto it = m_contexts.find(uid);
    // The pointer is compared too: removing a context that AddInstallContext refused must not drop
    // the one registered under the same uid.
    if (it != m_contexts.end() && it->second == context) m_contexts.erase(it);
}

// A uid without a context is passed over silently.
void AgentManagerImpl::CallContext(const std::string& uid, const std::function<void(InstallContext&)>& call) {
    // Under the lock: RemoveInstallContext waits for a call in progress, and none starts after it.
    Veltrane::Lock::ScopedLock lock(m_contextLock);
    auto it = m_contexts.find(uid);
    if (it != m_contexts.end()) call(*it->second);
}

void AgentManagerImpl::InstallGame(const std::string& uid, const std::string& patchUrl,
                                   const std::string& product, const std::string& datasetValue,
                                   const std::string& extraValue, InstallType installType) {
    Dispatch([=, this] {
        Scoped<Operation> operation = GetOperation(uid, AGENT_OP_INSTALL);
        auto* install = dynamic_cast<InstallOperation*>(operation.get());
        if (install == nullptr) return;
        CancelOthersBackgroundDownloads(AGENT_OP_INSTALL);
        // Restart first: restarting a finished install forgets its instructions, and these are the new ones.
        install->Restart();
        // Without a patch URL the install is still restarted and its dataset still set, but it
        // gets no new instructions and no trigger from here.
        if (!patchUrl.empty()) {
            install->SetInstructions(patchUrl, product);
            Trigger(operation);
        }
        install->SetDataset(datasetValue, extraValue, installType);
    });
}

Scoped<GameResource> AgentManagerImpl::FindGame(const std::string& uid) {
    return m_products.Find(uid);
}
Scoped<GameResource> AgentManagerImpl::GetGame(const std::string& uid) {
    return m_products.Get(uid);
}

std::string AgentManagerImpl::GetAgentVersion() {
    // Forgetting the connection forces a new one, so the answer reflects the agent now running.
    // The caller's thread waits for it; if connecting fails, the error is reported and the value
    // the session holds is returned.
    m_server->ClearConnected();
    try {
        m_server->EnsureConnected();
    } catch (const AgentLaunchException& exception) {
        // After a stop the session is cancelled: that says nothing about the agent.
        if (!m_stopRequested.load()) ReportError(MakeUnreachableAgentError(exception.GetAgentPath()));
    }
    return m_server->GetAgentVersion();
}

std::string AgentManagerImpl::GetSession() {
    // Reconnects on the caller's thread in the same way as GetAgentVersion.
    m_server->ClearConnected();
    try {
        m_server->EnsureConnected();
    } catch (const AgentLaunchException& exception) {
        // After a stop the session is cancelled: that says nothing about the agent.
        if (!m_stopRequested.load()) ReportError(MakeUnreachableAgentError(exception.GetAgentPath()));
    }
    return m_server->GetSession();
}

std::string AgentManagerImpl::GetUserId() {
    return m_server->GetUserId();
}
void AgentManagerImpl::SetDisabled(bool disabled) {
    // Start and UninstallGame look at the flag when they run, so a change does not undo what they
    // have already done.
    m_disabledFlag = disabled;
}

// Runs the message directly through the driver, so it belongs on the policy thread;
// SetOptInFeedback gets there through Dispatch. An empty body makes it a GET, any other a POST.
void AgentManagerImpl::SendSimpleRequest(const std::string& path, const std::string& body,
                                         SimpleMessage::Callback callback) {
    Scoped<BaseMessage> message(
        new SimpleMessage(path, body.empty() ? "GET" : "POST", body, std::move(callback)));
    m_driver.RunMessage(message);
}

void AgentManagerImpl::ExpectGames(const std::vector<std::string>& uids) {
    // Only the first game list sets what is waited for; games in later lists do not hold up
    // OnGamesKnown.
    if (m_gamesExpected) return;
    for (const std::string& uid : uids) {
        // emplace leaves an existing entry alone, so a game whose state was known before the list
        // came stays known.
        if (!IsDesktopAppOrClient(uid)) m_knownGames.emplace(uid, false);
    }
    m_gamesExpected = true;
}

// Raises OnGamesKnown once at most, when the list has come and no entry is still false. A list
// without games passes at once.
void AgentManagerImpl::CheckGamesKnown() {
    if (!m_gamesExpected || m_gamesKnownRaised) return;
    for (const auto& [uid, known] : m_knownGames) {
        if (!known) return;
    }
    // Set before the event, so that a listener whose call leads back here does not raise it a
    // second time.
    m_gamesKnownRaised = true;
    Notify([](AgentListener& l) { l.OnGamesKnown(); });
}

void AgentManagerImpl::SetGameKnown(const std::string& uid) {
    if (IsDesktopAppOrClient(uid) || m_gamesKnownRaised) return;
    // May come before the list: if a is known first and the list then brings a and b, only b is
    // still waited for.
    m_knownGames[uid] = true;
    if (m_gamesExpected) CheckGamesKnown();
}

// ---- routing

void AgentManagerImpl::ReportError(const AgentErrorData& error) {
    Notify([error](AgentListener& l) { l.OnError(error); });
}

void AgentManagerImpl::ReportRegisterPending(const std::string& uid, int32_t code) {
    Notify([uid, code](AgentListener& l) { l.OnRegisterPending(uid, code); });
}

void AgentManagerImpl::ReportErrorResolved(const std::string& uid, int32_t oldCode) {
    Notify([uid, oldCode](AgentListener& l) { l.OnErrorResolved(uid, oldCode); });
}

void AgentManagerImpl::ReportProgress(const std::string& uid, Scoped<InstallProgressInfo> progress,
                                      bool background) {
    // All listeners share this one copy, and the policy thread may go on changing the original.
    // The record must not be null.
    Scoped<InstallProgressInfo> copy = Snapshot(*progress);
    if (background) {
        Notify([uid, copy](AgentListener& l) { l.OnBackgroundDownloadProgress(uid, copy); });
    } else {
        Notify([uid, copy](AgentListener& l) { l.OnInstallProgress(uid, copy); });
    }
}

void AgentManagerImpl::ReportGameDataChanged(const std::string& uid, Scoped<GameData> data) {
    // The copy includes its own server data and answers, so a listener's view does not change when
    // the policy thread replaces either.
    Scoped<GameData> copy = Snapshot(*data);
    Notify([uid, copy](AgentListener& l) { l.OnGameDataChanged(uid, copy); });
}

void AgentManagerImpl::ReportPlayable(const std::string& uid) {
    if (!Skipped(uid)) Notify([uid](AgentListener& l) { l.OnGamePlayable(uid); });
}

void AgentManagerImpl::ReportVersion(const std::string& uid, const std::string& version) {
    if (!Skipped(uid)) Notify([uid, version](AgentListener& l) { l.OnVersionInfo(uid, version); });
}

void AgentManagerImpl::ReportFormAccepted(const std::string& uid) {
    // The install context hears of it before the listeners do.
    CallContext(uid, [](InstallContext& context) { context.OnFormAccepted(); });
    Notify([uid](AgentListener& l) { l.OnInstallFormAccepted(uid); });
}

void AgentManagerImpl::ReportOperationStatus(const std::string& uid, AgentOpType kind,
                                             OperationStatus status) {
    Notify([uid, kind, status](AgentListener& l) { l.OnOperationStatus(uid, kind, status); });
}

void AgentManagerImpl::ReportInstallStarted(const std::string& uid, bool newInstall) {
    if (!Skipped(uid)) Notify([uid, newInstall](AgentListener& l) { l.OnInstallStarted(uid, newInstall); });
}

void AgentManagerImpl::ReportInstallComplete(const std::string& uid, const std::string& version,
                                             bool newInstall) {
    // The desktop app is reported with its version as a client update, a game with its newInstall
    // flag, and the client not at all.
    if (IsDesktopApp(uid)) {
        Notify([uid, version](AgentListener& l) { l.OnClientUpdated(uid, version); });
    } else if (!IsClient(uid)) {
        Notify([uid, newInstall](AgentListener& l) { l.OnInstallComplete(uid, newInstall); });
    }
}

void AgentManagerImpl::ReportInstallFailed(const std::string& uid, bool newInstall) {
    if (!Skipped(uid)) Notify([uid, newInstall](AgentListener& l) { l.OnInstallFailed(uid, newInstall); });
}

void AgentManagerImpl::ReportWaiting(const std::string& uid) {
    if (!Skipped(uid)) Notify([uid](AgentListener& l) { l.OnInstallWaiting(uid); });
}

void AgentManagerImpl::ReportWaitingEnded(const std::string& uid) {
    if (!Skipped(uid)) Notify([uid](AgentListener& l) { l.OnInstallWaitingEnded(uid); });
}

void AgentManagerImpl::ReportBackgroundDownloadStarted(const std::string& uid) {
    if (!Skipped(uid)) Notify([uid](AgentListener& l) { l.OnBackgroundDownloadStarted(uid); });
}

void AgentManagerImpl::ReportBackgroundDownloadComplete(const std::string& uid) {
    if (!Skipped(uid)) Notify([uid](AgentListener& l) { l.OnBackgroundDownloadComplete(uid); });
}

void AgentManagerImpl::ReportFormNeeded(const std::string& uid, Scoped<InstallForm> form) {
    Scoped<InstallForm> copy = Snapshot(*form);
    // Forms go to the install context only, so without one the form is dropped. Capturing by
    // reference works because CallContext makes the call before it returns.
    CallContext(uid, [&copy](InstallContext& context) { context.RequestInstallForm(copy); });
}

void AgentManagerImpl::ReportInstallPending(const std::string& uid) {
    CallContext(uid, [](InstallContext& context) { context.OnInstallPending(); });
}

void AgentManagerImpl::ReportGameRemoved(const std::string& uid) {
    Notify([uid](AgentListener& l) { l.OnGameRemoved(uid); });
}

void AgentManagerImpl::ReportGameList(const std::vector<std::string>& uids) {
    // The expected games are noted first and checked last, so listeners get the list before an
    // OnGamesKnown raised by the check, as happens when every listed game is known already.
    ExpectGames(uids);
    Notify([uids](AgentListener& l) { l.OnGameList(uids); });
    CheckGamesKnown();
}

void AgentManagerImpl::ReportGameStateKnown(const std::string& uid) {
    SetGameKnown(uid);
}

}  // namespace Agent
