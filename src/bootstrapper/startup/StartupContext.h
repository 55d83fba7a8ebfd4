// The start-up context over the launch manager, the locator, the personality and the analytics reports.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/locator/Locator.h"
#include "bootstrapper/worker/ports/ServicePorts.h"

namespace Bootstrapper {

// The real StartupContextPort over the run's launch manager and locator.
class StartupContext : public StartupContextPort {
public:
    StartupContext(std::shared_ptr<LaunchManager> launch, std::shared_ptr<Locator> locator);
    // Unbound: the worker's factory makes the launch manager and the locator, so the context can be handed
    // to the worker first and bound before its thread starts. Calls before Bind throw std::logic_error.
    StartupContext() = default;
    void Bind(std::shared_ptr<LaunchManager> launch, std::shared_ptr<Locator> locator);

    bool GetExecutablePath(std::string& path) override;
    std::string ReadEmbeddedDataText() override;
    std::string NewUuidText() override;
    int64_t GetUtcMilliseconds() override;
    bool StartFileLogging(const std::string& folder, const std::string& fileName) override;

    int32_t GetErrorCode() const override;
    int32_t GetAgentErrorCode() const override;
    std::string GetSession() const override;
    std::string GetMetadata() const override;
    void SetMetadata(const std::string& metadata) override;
    bool IsGamePathGiven() const override;
    bool IsGameGiven() const override;
    std::map<std::string, std::string> GetOptions() const override;
    void SetArgumentIfAbsent(int32_t option, const std::string& value) override;

    bool IsBaseFolderForced() const override;
    void SetBaseFolder(const std::string& folder) override;
    std::string GetGameUid() const override;
    std::string GetProcessPath() const override;
    std::string GetLocatorExecutablePath() const override;
    bool DetectMedia() override;
    std::string GetDiscTomePath() const override;
    std::string GetMediaDir() const override;

    std::string GetSetupProductCode() const override;
    int32_t GetProductType() const override;

    void ReportSessionStart(bool newSession, const std::string& locale, const std::string& sessionHash,
                            bool appsFolderMode, bool setupMode, const std::string& productCode) override;
    void SetSessionInfo(const std::string& sessionHash, bool appsFolderMode) override;

private:
    LaunchManager& Launch() const;
    Locator& Where() const;

    std::shared_ptr<LaunchManager> m_launch;
    std::shared_ptr<Locator> m_locator;
    // The start-up data text taken from the program once no "--metadata" was given.
    std::optional<std::string> m_metadata;
};

}  // namespace Bootstrapper
