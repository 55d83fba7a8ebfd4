// The product's maintenance operations: version check, launch, uninstall, install-resource removal,
// shortcut and background download.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "agent/api/Records.h"
#include "agent/operation/Operation.h"

namespace Agent {

// One game process the agent runs, or a launch request not yet sent.
struct GameSession : Veltrane::Lock::RefCounted {
    // At least 1 for a session read from a reply; 0 for a launch still in the queue.
    int32_t processId = 0;
    // Sent with the launch only when true; otherwise the field is left out of the request.
    bool run64 = false;
    std::string launchPath;
    // One entry per argument for a queued launch, but at most one entry with the whole string for
    // a running session.
    std::vector<std::string> arguments;
};

// A repeating check: Prepare turns a completed run back into a start, so the operation is reused
// instead of made anew.
class VersionOperation : public Operation {
public:
    VersionOperation(const std::string& uid, bool start, Scoped<GameData> data);
    AgentOpType GetType() override { return AGENT_OP_VERSION; }
    std::string GetName() override { return "Version"; }
    std::string GetPath() override { return "/version"; }
    // In milliseconds: 60 * 60 * 1000, one hour.
    uint32_t GetRerunInterval() override { return 3600000u; }
    int Prepare() override;
    void OnStartResponse(int32_t status, const json::Object& reply) override;
    void OnPollResponse(int32_t status, const json::Object& reply) override;
    bool OnError(AgentEvents& events, const json::Object& reply, int32_t code) override;
    void Notify(AgentEvents& events) override;

private:
    // Shared with the caller; a finished check may replace the server record inside it.
    Scoped<GameData> m_gameData;
};

// Covers both sending launches and following the running games. Queued launches are sent one per
// request, and polling starts once the queue is empty. The operation completes when a poll lists
// no session or the agent answers not found.
class ExecuteOperation : public Operation {
public:
    ExecuteOperation(const std::string& uid, bool start);
    AgentOpType GetType() override { return AGENT_OP_EXECUTE; }
    std::string GetName() override { return "Execute"; }
    std::string GetPath() override { return "/gamesession"; }
    int Prepare() override;
    int OnNotFound() override;
    void BuildStartRequest(AgentRequest& request) override;
    void OnStartResponse(int32_t status, const json::Object& reply) override;
    void OnAttachResponse(int32_t status, const json::Object& reply) override;
    void OnPollResponse(int32_t status, const json::Object& reply) override;
    void Notify(AgentEvents& events) override;

    void QueueLaunch(const std::vector<std::string>& arguments);
    bool HasQueuedLaunches() const { return !m_queue.empty(); }
    // The list behind this reference is replaced by attach and poll replies, so iterators into it
    // must not be kept across a reply.
    const std::vector<Scoped<GameSession>>& GetSessions() const { return m_sessions; }

private:
    void ReadSessions(const json::Object& reply);

    std::vector<Scoped<GameSession>> m_sessions;
    // The front entry is the launch being sent; it is removed on a 200 reply.
    std::deque<Scoped<GameSession>> m_queue;
};

// DELETE "/game/<uid>": the agent removes the product.
class UninstallOperation : public Operation {
public:
    UninstallOperation(const std::string& uid, bool start, Scoped<GameData> data);
    AgentOpType GetType() override { return AGENT_OP_UNINSTALL; }
    std::string GetName() override { return "Uninstall"; }
    // Only the bare prefix; the start request uses m_path, which adds the uid.
    std::string GetPath() override { return "/game"; }
    int Prepare() override;
    int OnNotFound() override;
    void BuildStartRequest(AgentRequest& request) override;
    void OnStartResponse(int32_t status, const json::Object& reply) override;
    void OnPollResponse(int32_t status, const json::Object& reply) override;
    void Notify(AgentEvents& events) override;

private:
    // Swaps in blank local and server records, keeping only stateKnown, so holders of the same
    // GameData see the product as reset.
    void ForgetProduct();

    std::string m_path;  // empty when the uid cannot be a path segment
    Scoped<GameData> m_gameData;
};

// DELETE "/install/<uid>": the agent drops the product's install resource. No events.
class DeleteInstallResourceOperation : public Operation {
public:
    DeleteInstallResourceOperation(const std::string& uid, bool start);
    AgentOpType GetType() override { return AGENT_OP_DELETE_INSTALL_RESOURCE; }
    std::string GetName() override { return "delinstallres"; }
    std::string GetPath() override { return "/install"; }
    int Prepare() override;
    // A resource the agent does not know needs no removal, so the message ends instead of starting
    // over.
    int OnNotFound() override { return MESSAGE_STATE_DONE; }
    void BuildStartRequest(AgentRequest& request) override;

private:
    // Empty when the uid cannot be a path segment; Prepare then sends nothing.
    std::string m_path;
};

class CreateShortcutOperation : public Operation {
public:
    CreateShortcutOperation(const std::string& uid, bool start);
    AgentOpType GetType() override { return AGENT_OP_CREATE_SHORTCUT; }
    std::string GetName() override { return "CreateShortcut"; }
    std::string GetPath() override { return "/createshortcut"; }
    int Prepare() override;
    void BuildStartRequest(AgentRequest& request) override;
    // Takes effect when the next start request is built.
    void SetTitle(const std::string& title) { m_title = title; }

private:
    std::string m_title;
};

// Follows a background download through its own progress record and reports status changes,
// progress, errors and their resolution. Requests go out only while the product is installed.
class BackfillOperation : public Operation {
public:
    BackfillOperation(const std::string& uid, bool start, Scoped<GameData> data);
    AgentOpType GetType() override { return AGENT_OP_BACKFILL; }
    std::string GetName() override { return "backfill"; }
    std::string GetPath() override { return "/backfill"; }
    int Prepare() override;
    void BuildStartRequest(AgentRequest& request) override;
    void OnStartResponse(int32_t status, const json::Object& reply) override;
    void OnPollResponse(int32_t status, const json::Object& reply) override;
    bool OnError(AgentEvents& events, const json::Object& reply, int32_t code) override;
    // Also clears the previous error code, then reschedules at the rerun interval.
    void Complete() override;
    void Notify(AgentEvents& events) override;

    // Read only when a new download is requested; resuming after an error does not send it.
    void SetBackgroundDownload(bool on) { m_backgroundDownload = on; }
    // The caller shares the current record; later polls replace m_progress, so the one handed out
    // does not change.
    Scoped<InstallProgressInfo> GetProgress() const { return m_progress; }

private:
    Scoped<GameData> m_gameData;
    Scoped<InstallProgressInfo> m_progress;
    // The last status reported, kept so that Notify can tell a change from a repeat.
    int m_lastStatus = 0;
    bool m_backgroundDownload = true;
};

}  // namespace Agent
