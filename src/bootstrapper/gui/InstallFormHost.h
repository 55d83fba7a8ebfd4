// What the install context needs of the GUI controller.
#pragma once

#include <cstdint>
#include <functional>

#include "bootstrapper/gui/InstallFormInfo.h"

namespace Bootstrapper {

class InstallFormHost {
public:
    virtual ~InstallFormHost() = default;
    // Any thread: the closure runs later on the UI thread.
    virtual void Post(std::function<void()> closure) = 0;
    // Any thread.
    virtual bool IsQuitRequested() const = 0;
    // UI thread: the state the next tick applies.
    virtual void SetPendingUIState(int32_t state) = 0;
    // UI thread: fills the install form from the agent's questions.
    virtual void ShowInstallForm(const InstallFormInfo& info) = 0;
};

}  // namespace Bootstrapper
