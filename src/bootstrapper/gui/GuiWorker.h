// The worker object and the facts of its launch, as the GUI controller sees them.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

class InstallAnswersPort;

class GuiWorker {
public:
    virtual ~GuiWorker() = default;
    // Starts the worker thread "Bootstrapper"; false when it cannot be started.
    [[nodiscard]] virtual bool Start() = 0;
    // Makes STATE_EXITING the worker's next state.
    virtual void RequestExit() = 0;
    // True while the worker thread runs its states.
    virtual bool IsRunning() const = 0;
    virtual bool IsSetupMode() const = 0;
    // The settings came from a "game_map" entry.
    virtual bool IsSuperstrapper() const = 0;
    virtual std::string GetLocale() const = 0;
    // The highest installed agent build of the channels in the mask; -1 when unknown.
    virtual int32_t GetHighestInstalledBuild(int32_t channelMask) const = 0;
    // The agent driver's answers interface; null before it exists.
    virtual InstallAnswersPort* GetInstallAnswers() = 0;
};

}  // namespace Bootstrapper
