// What the install form's button and folder choice call in the agent driver.
#pragma once

namespace Bootstrapper {

class SimpleInstallContext;

// Served by the agent driver on the UI thread. Without an install context the calls do nothing.
class InstallAnswersPort {
public:
    virtual ~InstallAnswersPort() = default;
    // Hands the shortcut choice to the install context.
    virtual void SetInstallShortcut(bool shortcut) = 0;
    // Makes the answers final and wakes the worker that waits for them.
    virtual void FinishInstallAnswers() = 0;
    // The install context of the running install, or null.
    virtual SimpleInstallContext* GetInstallContext() = 0;
};

}  // namespace Bootstrapper
