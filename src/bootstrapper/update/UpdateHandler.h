// Keeps the setup program and the update agent current: remote builds from the patch service, the
// comparisons, and the download, check and extraction of their packages.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrapper/update/Extractor.h"
#include "bootstrapper/update/UpdateLocator.h"
#include "bootstrapper/update/UpdateReports.h"
#include "bootstrapper/worker/ports/ProgressZone.h"
#include "bootstrapper/worker/ports/UpdatePort.h"
#include "foundation/file/File.h"
#include "foundation/util/ProgramVersion.h"

namespace Bootstrapper {

class ControllerPort;
class StartupPort;

// The running program's own build: a setup copy older than it never counts.
constexpr int32_t SETUP_OWN_BUILD = Veltrane::Version::kProgramBuild;
constexpr const char* PACKAGE_FILE_NAME = "SetupWin.tsr";
constexpr const char* PACKAGE_SIGNATURE_SUFFIX = ".sig";

// The streaming entry points the download uses (tests give a fake).
struct StreamingCalls {
    std::function<bool(const std::string& manifestUrl, const std::string& folder)> initialize;
    std::function<void()> shutdown;
    std::function<int32_t(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count)> isLocal;
    std::function<bool(Veltrane::File::StreamRecord* stream, uint64_t first, uint64_t count)> request;
};
StreamingCalls DefaultStreamingCalls();

struct UpdateHandlerOptions {
    // The setting "PackageSigningKey"; empty refuses every package.
    std::string signingKey;
    // The settings' setup product code.
    std::string setupProductCode = "KRNX";
    UpdateReports* reports = nullptr;  // null: the analytics library
    StreamingCalls streaming = DefaultStreamingCalls();
    ExtractorHooks extractor = DefaultExtractorHooks();
};

// "%d.%d.%d.%d".
std::string FormatVersion(const VersionNumbers& version);
// The four parts of a file's version; each -1 when it has none.
VersionNumbers ParseVersion(const std::string& path);

class UpdateHandler : public UpdatePort {
public:
    UpdateHandler(ControllerPort& controller, std::shared_ptr<UpdateLocator> locator, StartupPort* startup,
                  UpdateHandlerOptions options);
    ~UpdateHandler() override;
    UpdateHandler(const UpdateHandler&) = delete;
    UpdateHandler& operator=(const UpdateHandler&) = delete;

    void FetchRemoteVersions(const std::string& manifestUrl, int32_t latestVersion) override;
    bool IsSetupUpdateNeeded() override;
    [[nodiscard]] bool ReplaceSetup() override;
    int32_t GetInstalledSetupBuild() override;
    int32_t GetRemoteSetupBuild() const override { return m_remoteSetupBuild; }
    bool IsAgentUpdateNeeded() override;
    [[nodiscard]] bool InstallAgent(bool verify) override;
    std::string GetManifestUrl() const override { return m_setupManifestUrl; }
    VersionNumbers ReadFileVersion(const std::string& path) const override { return ParseVersion(path); }

    int32_t GetRemoteAgentBuild() const { return m_remoteAgentBuild; }
    std::string GetAgentManifestUrl() const { return m_agentManifestUrl; }

    // One package: made local, its signature checked, opened, extracted into the target and (when asked)
    // verified, at most three times when verification fails. False when the user quit or verification
    // never passed; throws the zone's error codes.
    [[nodiscard]] bool DownloadAndExtract(const std::string& manifestUrl, const std::string& streamingFolder,
                                          const std::string& packagePath, const std::string& targetFolder,
                                          int32_t zone, bool verify);

private:
    bool DownloadAndExtractOnce(const std::string& manifestUrl, const std::string& streamingFolder,
                                const std::string& packagePath, const std::string& targetFolder, int32_t zone,
                                bool verify, int32_t attempt, bool& result);

    ControllerPort& m_controller;
    std::shared_ptr<UpdateLocator> m_locator;
    StartupPort* m_startup;
    UpdateHandlerOptions m_options;
    UpdateReports& m_reports;
    bool m_fetched = false;
    int32_t m_remoteSetupBuild = 0;
    int32_t m_remoteAgentBuild = 0;
    std::string m_setupManifestUrl;
    std::string m_agentManifestUrl;
};

}  // namespace Bootstrapper
