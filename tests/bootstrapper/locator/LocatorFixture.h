// A locator over a temporary root: the known folders below it, the executable in a downloads folder, the
// settings and the personality the test gives.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "bootstrapper/locator/KnownFolders.h"
#include "bootstrapper/locator/Locator.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Personality.h"
#include "bootstrapper/settings/Settings.h"
#include "support/TempDir.h"

namespace locator_test {

// Answers from its fields; counts the questions the caches should spare.
class FakePersonality : public Bootstrapper::Personality {
public:
    std::string GetProductUid() const override { return uid; }
    std::string GetSetupProductCode() const override { return "KRNX"; }
    int32_t GetReleaseChannel() const override { return 0; }
    std::string GetSetupExecutableName() const override { return "Krennoth Saga Setup.exe"; }
    std::string GetPatchUrl(const std::string& locale) const override {
        // Counted before the answer is built, so a test can tell a cached patch URL from one that
        // was asked for again.
        ++patchUrlCalls;
        return "http://patch.veltrane.test:1119/patch?" + locale;
    }
    bool HasLocaleSpecificUid() const override { return localeSpecificUid; }
    bool IsQuelthTool() const override { return false; }
    std::string MapStringKey(const std::string& key) const override { return key; }
    std::string MapImageName(const std::string& name) const override { return name; }
    bool DetectLocale(const std::string& folder, std::string& locale) const override {
        // Recorded before the outcome is decided, so failed detections leave their folder too. The
        // locale argument is written only on success.
        detectFolders.push_back(folder);
        if (detected.empty()) return false;
        locale = detected;
        return true;
    }
    bool HasInterstitial() const override { return false; }

    std::string uid = "Krennoth";
    bool localeSpecificUid = false;
    std::string detected;
    // Mutable because the const overrides above write to it, as they do to the folder list below.
    mutable int patchUrlCalls = 0;
    mutable std::vector<std::string> detectFolders;
};

inline std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline Veltrane::Tessary::Build::FilePlan Member(const std::string& name, const std::string& data,
                                                 uint32_t flags = 0) {
    Veltrane::Tessary::Build::FilePlan f;
    f.name = name;
    f.data = Bytes(data);
    f.flags = flags;
    return f;
}

// The result is a complete archive as bytes. It can be written to disk or used as the data of
// another member, which is how the tests nest a setup archive in a tome.
inline std::vector<uint8_t> ArchiveOf(std::vector<Veltrane::Tessary::Build::FilePlan> files) {
    Veltrane::Tessary::Build::ArchivePlan plan;
    plan.files = std::move(files);
    return Veltrane::Tessary::Build::BuildArchive(plan);
}

class LocatorFixture : public ::testing::Test {
protected:
    // The root is set before any locator is made, because a locator derives its folders from it
    // during construction. The superstrapper flag belongs to no object, so it is put into a known
    // state here and again in the destructor.
    LocatorFixture() {
        DefaultLocale("");
        Bootstrapper::SetKnownFolderRootForTesting(m_root.path().string());
        Bootstrapper::SetSuperstrapper(false);
        m_downloads = Folder("home/player/Downloads");
        m_executable = m_downloads + "/Krennoth Saga Setup";
        Write(m_executable, "not an archive");
    }
    ~LocatorFixture() override {
        // The locator goes first: its context holds a plain pointer to the settings. It is also
        // gone before the known folder root changes back and before the temporary root is
        // destroyed.
        m_locator.reset();
        m_settings.reset();
        Bootstrapper::SetKnownFolderRootForTesting("");
        Bootstrapper::SetSuperstrapper(false);
    }

    // The settings document with the given default locale (none when empty).
    void DefaultLocale(const std::string& locale) {
        // Without a locale the key is left out altogether, not written as an empty string. The
        // trailing comma belongs to the optional piece, so the document stays valid JSON either
        // way.
        m_settingsText = R"({"BaseSetupName":"Krennoth Saga Setup","ClientProductCode":"Qma",)" +
                         (locale.empty() ? std::string() : R"("DefaultLocale":")" + locale + R"(",)") +
                         R"("ProductType":"Retail","ProductUid":"krennoth","SetupProductCode":"KRNX"})";
        // The lambda captures this copy, so a later call that overwrites the member does not alter
        // what existing settings read.
        const std::string text = m_settingsText;
        // This destroys the previous settings, to which an existing locator still points. After
        // changing the default locale a test has to call Make again before it uses a locator.
        m_settings = std::make_unique<Bootstrapper::Settings>(
            Bootstrapper::SettingsSource{[text] { return text; }, [] { return false; }});
    }

    // Each call replaces the previous locator, so a reference from an earlier call must not be
    // used afterwards.
    Bootstrapper::Locator& Make() {
        Bootstrapper::LocatorContext context;
        context.executablePath = m_executable;
        context.settings = m_settings.get();
        // Hands out the fixture's own object, so a field changed after construction counts the
        // next time the locator asks.
        context.personality = [this] { return &m_personality; };
        // One entry per call, folder and build joined by a space, such as "/srv/agent 2368".
        context.configureCrashReporting = [this](const std::string& folder, int32_t build) {
            m_crashConfigurations.push_back(folder + " " + std::to_string(build));
        };
        m_locator = std::make_unique<Bootstrapper::Locator>(context);
        return *m_locator;
    }

    // A folder below the root, made with its parents; its full path.
    std::string Folder(const std::string& relative) {
        const std::filesystem::path path = m_root.path() / relative;
        std::filesystem::create_directories(path);
        return path.string();
    }
    static void Write(const std::string& path, const std::string& bytes) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        // The temporary stream is closed at the end of the statement, so the bytes are in the file
        // before a locator reads it. Existing content is replaced, and binary mode keeps line ends
        // as given.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
        Write(path, std::string(bytes.begin(), bytes.end()));
    }
    std::string CommonData() const { return (m_root.path() / "var/lib").string(); }

    // Declared first, so it exists before the constructor body uses it and is destroyed after the
    // other members.
    testing_support::TempDir m_root;
    std::string m_downloads;
    std::string m_executable;
    std::string m_settingsText;
    std::unique_ptr<Bootstrapper::Settings> m_settings;
    FakePersonality m_personality;
    std::vector<std::string> m_crashConfigurations;
    std::unique_ptr<Bootstrapper::Locator> m_locator;
};

}  // namespace locator_test
