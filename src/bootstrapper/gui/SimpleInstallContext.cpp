// The desktop app's install context.
#include "bootstrapper/gui/SimpleInstallContext.h"

#include <optional>
#include <utility>

#include "bootstrapper/gui/UIState.h"
#include "foundation/log/Log.h"
#include "foundation/text/String.h"

namespace Bootstrapper {

namespace {

// The longest the worker sleeps before it looks again at the quit request, the re-send time and
// the client's error.
constexpr uint32_t WAIT_SLICE_MS = 100;
// Five seconds in nanoseconds, the unit of Timestamp, which is about 50 wait slices.
constexpr Veltrane::Time::Timestamp RESEND_INTERVAL_NS = 5'000'000'000;

qmch::log::LogSource& Log() {
    static qmch::log::LogSource source("BSAgentManager", qmch::log::LEVEL_DEBUG);
    return source;
}

// The last re-send of any wait in the process; set by the first wait.
std::mutex g_resendLock;
// Shared by all contexts, so a wait that begins long after the last re-send may re-send at its
// first time-out.
std::optional<Veltrane::Time::Timestamp> g_resendTime;

// Accepts both separator styles. An empty path has no separator at its end.
bool EndsWithSeparator(const std::string& path) {
    return !path.empty() && (path.back() == '/' || path.back() == '\\');
}

}  // namespace

SimpleInstallContext::SimpleInstallContext(const std::string& tomePath, Agent::AgentManager* client,
                                           InstallFormHost* controller, std::string uid, std::string patchUrl,
                                           std::string product, std::string datasetValue,
                                           std::string extraValue, Clock clock)
    : m_controller(controller),
      m_uid(std::move(uid)),
      m_patchUrl(std::move(patchUrl)),
      m_product(std::move(product)),
      m_datasetValue(std::move(datasetValue)),
      m_extraValue(std::move(extraValue)),
      m_client(client),
      m_clock(clock ? std::move(clock) : Clock(&Veltrane::Time::GetSystemTime)) {
    // The source chosen here can still change: RequestInstallForm switches to the torrent type
    // when the agent's form names a tome torrent.
    if (!tomePath.empty()) {
        m_answers.installSource = Agent::INSTALL_TYPE_DISK;
        m_answers.tomePath = tomePath;
    } else {
        m_answers.installSource = Agent::INSTALL_TYPE_TORRENT;
    }
    m_answers.shortcut = "all";
}

Agent::InstallType SimpleInstallContext::GetInstallType() {
    // The lock is needed because RequestInstallForm can rewrite the source while another thread
    // asks for it.
    std::lock_guard<std::mutex> lock(m_answersLock);
    return static_cast<Agent::InstallType>(m_answers.installSource);
}

// Answers what it can from the form's defaults. If at least one question was answered this way,
// the worker is woken to hand the answers over and no form is shown. Only a form that leaves
// nothing to fill in goes to the UI, with its folder, space and error.
void SimpleInstallContext::RequestInstallForm(Agent::Scoped<Agent::InstallForm> form) {
    if (!form) return;
    bool applied = false;
    InstallFormInfo info;
    {
        std::lock_guard<std::mutex> lock(m_answersLock);
        const Agent::LanguageQuestion& languages = form->languageQuestion;
        if (languages.languages.empty() && !languages.defaults.empty()) {
            applied = true;
            // An earlier answer is kept over the defaults. The question still counts as applied,
            // so the kept answer is sent again.
            if (m_answers.languages.empty()) {
                m_answers.languages = languages.defaults;
                m_answers.primaryLanguage = languages.defaults.front();
            }
        }
        const Agent::GameDirQuestion& folder = form->gameDirQuestion;
        // An empty folder means the agent has none yet, so one is built from its default path and
        // folder name: "/games" and "Game" give "/games/Game". A default path that already ends in
        // a separator gets no second one, and an empty one gets none at all.
        if (folder.gameDir.empty()) {
            applied = true;
            if (m_answers.gameDir.empty()) {
                m_answers.gameDir = folder.defaultPath;
                if (!m_answers.gameDir.empty() && !EndsWithSeparator(m_answers.gameDir) &&
                    !folder.dirName.empty())
                    m_answers.gameDir += '/';
                m_answers.gameDir += folder.dirName;
            }
        }
        // The agent's licence question is answered for the user, as the install has always done.
        if (!form->eulaQuestion.eula) {
            applied = true;
            m_answers.eula = true;
        }
        // This changes the answers without counting as applied, so on its own it does not keep the
        // form from being shown.
        if (!form->tomeQuestion.tomeTorrent.empty()) {
            m_answers.installSource = Agent::INSTALL_TYPE_TORRENT;
            m_answers.tomePath = form->tomeQuestion.tomeTorrent;
        }
        info.gameDir = folder.gameDir;
        info.shownDir = folder.gameDir;
        info.dirName = folder.dirName;
        info.requiredSpace = folder.requiredSpace;
        info.errorCode = folder.errorCode;
    }
    if (applied) {
        m_answered.store(true);
        m_event.Set();
        return;
    }
    InstallFormHost* controller = m_controller;
    // The closure runs later on the UI thread. It captures the controller and a copy of the info,
    // not this context, so it does not depend on the context still being there.
    controller->Post([controller, info] { controller->ShowInstallForm(info); });
}

void SimpleInstallContext::OnFormAccepted() {
    InstallFormHost* controller = m_controller;
    // The progress state is queued before the flag is set, so it is already on its way when the
    // worker leaves its wait.
    controller->Post([controller] { controller->SetPendingUIState(UISTATE_RUNNING_INSTALL_PROGRESS); });
    m_formAccepted.store(true);
    m_event.Set();
}

// A new folder is handed over by the waiting worker, not by the caller. The unchanged case returns
// before the flag and the event, so it causes no hand-over.
void SimpleInstallContext::SetInstallFolder(const std::string& folder) {
    {
        std::lock_guard<std::mutex> lock(m_answersLock);
        // Exact comparison: folders that differ only in case are different folders here.
        if (m_answers.gameDir == folder) return;
        m_answers.gameDir = folder;
    }
    // The flag is set before the event. In the other order the worker could wake, find nothing to
    // hand over and go back to sleep.
    m_answered.store(true);
    m_event.Set();
}

void SimpleInstallContext::SetShortcut(bool shortcut) {
    const char* value = shortcut ? "all" : "none";
    {
        std::lock_guard<std::mutex> lock(m_answersLock);
        // The stored value is compared without regard to case, so "All" counts as equal to "all"
        // and is left as it is.
        if (Veltrane::String::EqualNoCase(m_answers.shortcut, value)) return;
        m_answers.shortcut = value;
    }
    m_answered.store(true);
    m_event.Set();
}

// Adds a language once, ignoring case: "enus" after "enUS" is dropped. The first one also becomes
// the primary language if none is set. It does not wake the worker, so the entry travels with the
// next hand-over.
void SimpleInstallContext::AddEntry(const std::string& language) {
    std::lock_guard<std::mutex> lock(m_answersLock);
    for (const std::string& entry : m_answers.languages) {
        if (Veltrane::String::EqualNoCase(entry, language)) return;
    }
    m_answers.languages.push_back(language);
    if (m_answers.primaryLanguage.empty()) m_answers.primaryLanguage = language;
}

void SimpleInstallContext::FinishAnswers() {
    {
        std::lock_guard<std::mutex> lock(m_answersLock);
        m_answers.finalized = true;
    }
    // Tells the wait loop not to clear the final mark when it re-sends. Unlike the setters, this
    // method wakes the worker even when no value changed.
    m_userFinalized.store(true);
    m_answered.store(true);
    m_event.Set();
}

Agent::LocalRequestValues SimpleInstallContext::GetAnswers() const {
    std::lock_guard<std::mutex> lock(m_answersLock);
    return m_answers;
}

// Must not run during a wait: the loop in WaitForAnswers reads the time without checking that it
// is set.
void SimpleInstallContext::ResetResendTime() {
    std::lock_guard<std::mutex> lock(g_resendLock);
    g_resendTime.reset();
}

// Call it without holding m_answersLock, because GetAnswers takes that lock and the mutex is not
// recursive.
void SimpleInstallContext::HandOver() {
    // The client keeps what it is given, so it gets a copy that nobody changes afterwards.
    Agent::Scoped<Agent::LocalRequestInfo> copy(new Agent::LocalRequestInfo(GetAnswers()));
    m_client->SetLocalRequest(m_uid, copy);
}

// Each turn of the loop ends in one of two ways. A signal means acceptance or new answers, which
// are handed over at once. A time-out means a re-send when one is due, and otherwise a look at the
// client's error.
void SimpleInstallContext::WaitForAnswers(const std::function<int32_t()>& clientErrorCode) {
    {
        std::lock_guard<std::mutex> lock(g_resendLock);
        // Starts the interval at the first wait, so the first re-send is not due immediately.
        if (!g_resendTime) g_resendTime = m_clock();
    }
    QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG) << "Waiting for user to finish installation configuration.";
    while (!m_controller->IsQuitRequested()) {
        if (m_event.Wait(WAIT_SLICE_MS)) {
            // Acceptance is checked first, so answers still marked as new are not sent once the
            // agent has accepted the form.
            if (m_formAccepted.load()) return;
            // The exchange clears the mark before the answers are copied. A change made during the
            // hand-over sets it again and leads to another one.
            if (m_answered.exchange(false)) HandOver();
            continue;
        }
        const Veltrane::Time::Timestamp now = m_clock();
        bool resend = false;
        {
            std::lock_guard<std::mutex> lock(g_resendLock);
            // The gap must exceed five seconds: after a re-send at 10.0 s, a time-out at 15.0 s
            // does not re-send, but one at 15.1 s does. Check and update share one lock, so two
            // waits cannot both claim the same interval.
            if (now - *g_resendTime > RESEND_INTERVAL_NS) {
                g_resendTime = now;
                resend = true;
            }
        }
        if (resend) {
            {
                std::lock_guard<std::mutex> lock(m_answersLock);
                // Until the user has confirmed, a re-send goes out as not final. The inner block
                // ends before HandOver, which needs the same lock.
                if (!m_userFinalized.load()) m_answers.finalized = false;
            }
            HandOver();
        } else if (clientErrorCode && clientErrorCode() != 0) {
            return;
        }
    }
}

}  // namespace Bootstrapper
