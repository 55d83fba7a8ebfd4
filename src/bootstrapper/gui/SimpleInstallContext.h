// The desktop app's install context: answers the agent's install questions, by itself where it can and
// otherwise through the install form.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "agent/api/AgentManager.h"
#include "agent/api/InstallContext.h"
#include "agent/api/Records.h"
#include "bootstrapper/gui/InstallFormHost.h"
#include "foundation/lock/Lock.h"
#include "foundation/time/Time.h"

namespace Bootstrapper {

class SimpleInstallContext : public Agent::InstallContext {
public:
    using Clock = std::function<Veltrane::Time::Timestamp()>;

    // A non-empty tome path makes a disc install from it. The controller and the client must outlive the
    // context. The clock (the wall clock when empty) times the re-sends of the wait.
    SimpleInstallContext(const std::string& tomePath, Agent::AgentManager* client,
                         InstallFormHost* controller, std::string uid, std::string patchUrl,
                         std::string product, std::string datasetValue, std::string extraValue,
                         Clock clock = {});
    SimpleInstallContext(const SimpleInstallContext&) = delete;
    SimpleInstallContext& operator=(const SimpleInstallContext&) = delete;

    std::string GetUid() override { return m_uid; }
    std::string GetPatchUrl() override { return m_patchUrl; }
    std::string GetProduct() override { return m_product; }
    std::string GetDatasetValue() override { return m_datasetValue; }
    std::string GetExtraValue() override { return m_extraValue; }
    Agent::InstallType GetInstallType() override;
    void OnAttached() override {}
    void RequestInstallForm(Agent::Scoped<Agent::InstallForm> form) override;
    void OnInstallPending() override {}
    void OnFormAccepted() override;

    // Answer setters, any thread; an unchanged value does nothing.
    void SetInstallFolder(const std::string& folder);
    void SetShortcut(bool shortcut);
    void AddEntry(const std::string& language);
    // The user confirmed the answers: they stay final and the waiting worker is woken.
    void FinishAnswers();

    // Worker thread: hands the answers to the client until the agent accepts them, the user quits, or an
    // error (read through `clientErrorCode`) is found at a time-out that does not re-send.
    void WaitForAnswers(const std::function<int32_t()>& clientErrorCode);

    // A copy of the answers as they stand.
    Agent::LocalRequestValues GetAnswers() const;
    bool IsAnswered() const { return m_answered.load(); }
    bool IsFormAccepted() const { return m_formAccepted.load(); }

    // The process-wide re-send time starts again at the next wait (tests).
    static void ResetResendTime();

private:
    // Hands a copy of the answers to the client.
    void HandOver();

    InstallFormHost* m_controller;
    std::string m_uid;
    std::string m_patchUrl;
    std::string m_product;
    std::string m_datasetValue;
    std::string m_extraValue;
    std::atomic<bool> m_answered{false};
    std::atomic<bool> m_formAccepted{false};
    // The user's confirmation: a re-send keeps the answers final from then on.
    std::atomic<bool> m_userFinalized{false};
    mutable std::mutex m_answersLock;
    Agent::LocalRequestValues m_answers;
    Agent::AgentManager* m_client;
    Veltrane::Lock::Event m_event;
    Clock m_clock;
};

}  // namespace Bootstrapper
