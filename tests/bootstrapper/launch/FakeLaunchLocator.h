// A locator stand-in for launch tests: keeps the last value of every option the launch manager hands it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "bootstrapper/launch/LaunchLocator.h"

namespace testing_support {

// Records what the launch manager hands over in public string fields, so a test can run the
// manager and then compare plain text. Setters overwrite, and the two getters read the same fields
// back: what SetProcessPath stored is what GetProcessPath returns. A field stays empty until its
// setter runs.
class FakeLaunchLocator : public Bootstrapper::LaunchLocator {
public:
    explicit FakeLaunchLocator(std::string path) : executablePath(std::move(path)) {}

    void SetAgentDir(const std::string& folder, bool force) override {
        // The flag is folded into the text, so "/x" with force set becomes "/x (forced)" and one
        // comparison checks both.
        agentDir = folder + (force ? " (forced)" : "");
    }
    void SetBaseDir(const std::string& folder, bool force) override {
        baseDir = folder + (force ? " (forced)" : "");
    }
    void SetSetupDir(const std::string& folder, bool force) override {
        setupDir = folder + (force ? " (forced)" : "");
    }
    void SetProcessPath(const std::string& path) override { processPath = path; }
    void SetLocale(const std::string& value) override {
        locale = value;
        // The field alone would hide repeated calls, so the list keeps them in order, duplicates
        // included.
        localeCalls.push_back(value);
    }
    void SetGivenPatchUrl(const std::string& url) override { patchUrl = url; }
    void SetTomePath(const std::string& path) override { tomePath = path; }
    void SetMediaDir(const std::string& folder) override { mediaDir = folder; }
    void SetGamePath(const std::string& folder) override { gamePath = folder; }
    std::string GetProcessPath() const override { return processPath; }
    std::string GetExecutablePath() const override { return executablePath; }

    std::string executablePath;
    std::string agentDir, baseDir, setupDir, processPath, locale, patchUrl, tomePath, mediaDir, gamePath;
    std::vector<std::string> localeCalls;
};

}  // namespace testing_support
