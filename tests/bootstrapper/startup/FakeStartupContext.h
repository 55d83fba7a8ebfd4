// A scripted start-up context that journals into the worker fakes' script.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "bootstrapper/launch/CommandLineOption.h"
#include "bootstrapper/worker/FakeWorker.h"
#include "bootstrapper/worker/ports/ServicePorts.h"

namespace testing_support {

// Serves as input and as state: a test fills it in, and the fake writes metadata and added options
// back into it. Its values are read at the time of each call, so a change takes effect without
// building a new context.
struct StartupScript {
    bool executablePathReadable = true;
    std::string executablePath = "/home/player/Downloads/Quillmarch Setup";
    std::string embeddedText;
    std::string embeddedFailure;  // thrown as std::runtime_error when not empty
    std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    int64_t now = 1800000000000;
    bool loggingStarts = true;
    int32_t errorCode = 0;
    int32_t agentErrorCode = 0;
    std::string session;
    std::string metadata;
    bool gamePathGiven = false;
    bool gameGiven = false;
    // Keyed by the option as written, with its leading dashes; an option without a value has an
    // empty one.
    std::map<std::string, std::string> options;
    bool baseForced = false;
    std::string gameUid = "quillmarch";
    std::string processPath;
    std::string locatorExecutablePath = "/home/player/Downloads/Quillmarch Setup";
    bool mediaFound = false;
    std::string discTomePath = "/media/disc/Installer Tome.tome";
    std::string mediaDir = "/media/disc";
    std::string productCode = "QMS1";
    int32_t productType = 0;
};

// Holds references only, so both scripts must outlive it. Calls that matter for order are
// journaled, while most plain getters are not, so that reading a value does not disturb an
// expected call list.
class FakeStartupContext : public Bootstrapper::StartupContextPort {
public:
    FakeStartupContext(WorkerScript& journal, StartupScript& script) : m_j(journal), m_s(script) {}

    bool GetExecutablePath(std::string& path) override {
        m_j.Call("GetExecutablePath");
        // The path is filled in even when the answer is false, so callers have to go by the result
        // and not by the text.
        path = m_s.executablePath;
        return m_s.executablePathReadable;
    }
    std::string ReadEmbeddedDataText() override {
        // Journaled before the throw, so a failed read still shows as attempted.
        m_j.Call("ReadEmbeddedDataText");
        if (!m_s.embeddedFailure.empty()) throw std::runtime_error(m_s.embeddedFailure);
        return m_s.embeddedText;
    }
    std::string NewUuidText() override {
        m_j.Call("NewUuidText");
        return m_s.uuid;
    }
    int64_t GetUtcMilliseconds() override { return m_s.now; }
    bool StartFileLogging(const std::string& folder, const std::string& fileName) override {
        m_j.Call("StartFileLogging " + folder + " " + fileName);
        return m_s.loggingStarts;
    }
    int32_t GetErrorCode() const override { return m_s.errorCode; }
    int32_t GetAgentErrorCode() const override { return m_s.agentErrorCode; }
    std::string GetSession() const override { return m_s.session; }
    std::string GetMetadata() const override { return m_s.metadata; }
    void SetMetadata(const std::string& metadata) override {
        m_j.Call("SetMetadata " + metadata);
        // Kept as well as journaled, so a later GetMetadata() answers the new value.
        m_s.metadata = metadata;
    }
    bool IsGamePathGiven() const override { return m_s.gamePathGiven; }
    bool IsGameGiven() const override { return m_s.gameGiven; }
    std::map<std::string, std::string> GetOptions() const override { return m_s.options; }
    void SetArgumentIfAbsent(int32_t option, const std::string& value) override {
        const std::string name(Bootstrapper::GetCommandLineOptionName(option));
        // An option already given wins over the new value. The map compares names byte by byte and
        // would accept another spelling as a second key, so the entries are searched with
        // OptionNamesEqual first.
        for (const auto& entry : m_s.options) {
            if (Bootstrapper::OptionNamesEqual(entry.first, name)) return;
        }
        m_s.options.emplace(name, value);
    }
    bool IsBaseFolderForced() const override { return m_s.baseForced; }
    void SetBaseFolder(const std::string& folder) override {
        m_j.Call("SetBaseFolder " + folder);
        // Goes into the journal's script and not into StartupScript, where the worker fakes can
        // find it.
        m_j.baseFolder = folder;
    }
    std::string GetGameUid() const override { return m_s.gameUid; }
    std::string GetProcessPath() const override { return m_s.processPath; }
    std::string GetLocatorExecutablePath() const override { return m_s.locatorExecutablePath; }
    // The result does not affect GetDiscTomePath() and GetMediaDir(), which answer their paths
    // even when no media is found.
    bool DetectMedia() override {
        m_j.Call("DetectMedia");
        return m_s.mediaFound;
    }
    std::string GetDiscTomePath() const override { return m_s.discTomePath; }
    std::string GetMediaDir() const override { return m_s.mediaDir; }
    std::string GetSetupProductCode() const override { return m_s.productCode; }
    int32_t GetProductType() const override { return m_s.productType; }
    void ReportSessionStart(bool newSession, const std::string& locale, const std::string& sessionHash,
                            bool appsFolderMode, bool setupMode, const std::string& productCode) override {
        // Each flag writes a word in both states, so the positions stay fixed. A new session with
        // hash 4242 in setup mode gives "ReportSessionStart new enUS 4242 - setup QMS1".
        m_j.Call(std::string("ReportSessionStart ") + (newSession ? "new" : "old") + " " + locale + " " +
                 sessionHash + " " + (appsFolderMode ? "apps" : "-") + " " +
                 (setupMode ? "setup" : "launcher") + " " + productCode);
    }
    void SetSessionInfo(const std::string& sessionHash, bool appsFolderMode) override {
        // The brackets keep an empty hash visible, as in "SetSessionInfo [] -".
        m_j.Call("SetSessionInfo [" + sessionHash + "] " + (appsFolderMode ? "apps" : "-"));
    }

private:
    WorkerScript& m_j;
    StartupScript& m_s;
};

}  // namespace testing_support
