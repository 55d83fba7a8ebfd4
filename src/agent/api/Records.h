// The records that cross the boundary between the application and the agent client.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/api/Scoped.h"
#include "foundation/json/Elements.h"
#include "foundation/thread/RefCounted.h"

namespace Agent {

// An error the client reports through AgentListener::OnError.
struct AgentErrorData {
    std::string target = "__system__";
    int32_t code = 0;
    std::map<std::string, std::string> details;
    std::string message;
    bool productInstalled = true;
};

// Each counted record keeps its fields in a plain value struct, so that a snapshot is one copy.

struct ServerDataValues {
    bool installed = false;
    bool playable = false;
    bool downloadComplete = false;
    bool patchApplicationComplete = false;
    bool backgroundDownloadComplete = false;
    bool backgroundDownloadAvailable = false;
    bool needsRebase = false;
    int32_t updateMethod = 2;  // 0 patch on demand, 1 client update, 2 any other
    double updateProgress = 0.0;
    std::string installDir;
    std::string localVersion = "0.0.0.0";
    std::string currentVersion = "0.0.0.0";
    bool supportsMultibox = false;
    std::string selectedLocale;
    std::vector<std::string> displayLocales;
    std::vector<std::string> installedLocales;
    int64_t lastPlayed = 0;
    bool stateKnown = false;
};

// The agent-side state of one product.
struct ServerData : Veltrane::Lock::RefCounted, ServerDataValues {
    ServerData() = default;
    explicit ServerData(const ServerDataValues& values) : ServerDataValues(values) {}
};

struct LocalRequestValues {
    std::string gameDir;
    int32_t expansionLevel = 0;  // set only through SubmitParsedData, never sent
    std::string primaryLanguage;
    std::string selectedLocaleAudio;
    std::string selectedLocale;
    std::string shortcut;  // "all" or "none"
    std::vector<std::string> languages;
    bool eula = false;
    bool finalized = false;
    int32_t installSource = 0;  // 1 disc, 0 network, other values send neither
    std::string tomePath;
};

// The answers to a product's install form.
struct LocalRequestInfo : Veltrane::Lock::RefCounted, LocalRequestValues {
    LocalRequestInfo() = default;
    explicit LocalRequestInfo(const LocalRequestValues& values) : LocalRequestValues(values) {}
};

struct InstallProgressValues {
    int32_t state = 0;
    int32_t errorCode = 0;
    std::map<std::string, std::string> errorDetails;
    double progress = 0.0;
    double playableProgress = 0.0;
    int32_t timePlayable = 0;
    int32_t timeComplete = 0;
    int32_t downloadRate = 0;
    int64_t downloadRemaining = 0;
    std::string errorMessage;
    std::vector<double> thresholds;
    bool paused = false;
    bool updateApplied = false;
    bool criticalUpdate = false;
    int64_t size = 0;
    std::vector<int64_t> downloadTotal;
    std::vector<int64_t> downloadCurrent;
    std::vector<int64_t> updateTotal;
    std::vector<int64_t> updateCurrent;
    int32_t previousErrorCode = 0;  // errorCode before the latest reading
};

// The progress of one install, update or background download.
struct InstallProgressInfo : Veltrane::Lock::RefCounted, InstallProgressValues {
    InstallProgressInfo() = default;
    explicit InstallProgressInfo(const InstallProgressValues& values) : InstallProgressValues(values) {}
};

struct GameDirQuestion {
    int32_t errorCode = 0;
    int32_t warningCode = 0;
    std::string defaultPath;
    std::string dirName;
    int64_t requiredSpace = 0;
    bool replaceInstall = false;
    std::string gameDir;
};

struct TomeQuestion {
    std::string tomePath;
    std::string tomeDir;
    std::string tomeTorrent;
    int32_t errorCode = 0;
};

struct LanguageQuestion {
    std::vector<std::string> defaults;
    std::vector<std::string> choices;
    std::vector<std::string> languages;
    int32_t errorCode = 0;
};

struct EulaQuestion {
    std::string url;
    bool eula = false;
    int32_t errorCode = 0;
};

struct InstallFormValues {
    GameDirQuestion gameDirQuestion;
    TomeQuestion tomeQuestion;
    LanguageQuestion languageQuestion;
    EulaQuestion eulaQuestion;
    bool finalized = false;
};

// The questions the agent asks before an install.
struct InstallForm : Veltrane::Lock::RefCounted, InstallFormValues {
    InstallForm() = default;
    explicit InstallForm(const InstallFormValues& values) : InstallFormValues(values) {}
};

// A counted record that the policy thread replaces while other threads read it: every access copies the
// pointer under a lock, so a reader always holds a whole record (records are replaced, never changed in
// place once handed out).
template <typename T>
class SharedRecord {
public:
    explicit SharedRecord(Scoped<T> record) : m_record(std::move(record)) {}
    SharedRecord(const SharedRecord&) = delete;
    SharedRecord& operator=(const SharedRecord&) = delete;

    SharedRecord& operator=(Scoped<T> record) {
        Scoped<T> old;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            old = std::exchange(m_record, std::move(record));
        }
        return *this;
    }
    Scoped<T> Get() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_record;
    }
    operator Scoped<T>() const { return Get(); }
    Scoped<T> operator->() const { return Get(); }
    // Valid while the record is not replaced: for the policy thread, which alone replaces it.
    T& operator*() const { return *Get(); }
    T* get() const { return Get().get(); }
    explicit operator bool() const { return static_cast<bool>(Get()); }

private:
    mutable std::mutex m_lock;
    Scoped<T> m_record;
};

// What the client knows of one product. serverData and localRequest are never null.
struct GameData : Veltrane::Lock::RefCounted {
    explicit GameData(const std::string& uid);

    std::string name;  // "game data " and the uid: the product-state policy's name
    uint64_t nameHash = 0;
    SharedRecord<ServerData> serverData;
    SharedRecord<LocalRequestInfo> localRequest;
};

// Answer changes merged into a product's localRequest.
using ParsedData = json::Object;

// Copies that the policy thread never touches again, handed to listeners.
Scoped<ServerData> Snapshot(const ServerData& record);
Scoped<LocalRequestInfo> Snapshot(const LocalRequestInfo& record);
Scoped<InstallProgressInfo> Snapshot(const InstallProgressInfo& record);
Scoped<InstallForm> Snapshot(const InstallForm& record);
Scoped<GameData> Snapshot(const GameData& record);

}  // namespace Agent
