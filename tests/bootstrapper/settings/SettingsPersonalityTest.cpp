// The settings personality: release channels, names, the patch URL, locale detection and the globals.
#include "bootstrapper/settings/SettingsPersonality.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Settings.h"

namespace {

using Bootstrapper::SettingsPersonality;

// A region table of a few locales, and detection that records where it was asked to look.
class FakeRegions : public Bootstrapper::LocaleRegions {
public:
    // Unknown locales get "US", which the patch URL test relies on for "xxXX".
    std::string GetRegionForLocale(const std::string& locale) const override {
        static const std::map<std::string, std::string> regions = {
            {"deDE", "EU"}, {"enUS", "US"}, {"koKR", "KR"}, {"zhCN", "CN"}, {"enSG", "SG"}};
        const auto found = regions.find(locale);
        return found == regions.end() ? "US" : found->second;
    }
    // Always succeeds, with a different locale from DetectTavLocale, so the result shows which of
    // the two was asked.
    bool DetectVrdLocale(const std::string& folder, std::string& locale) const override {
        calls.push_back("vrd " + folder);
        locale = "frFR";
        return true;
    }
    bool DetectTavLocale(const std::string& folder, std::string& locale) const override {
        calls.push_back("tav " + folder);
        locale = "koKR";
        return true;
    }
    // Mutable because the detection methods that record into it are const.
    mutable std::vector<std::string> calls;
};

// Puts both arguments into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string Document(const std::string& productType, const std::string& detection = "") {
    return R"({"BaseSetupName":"Krennoth Saga Setup","ClientProductCode":"Qma","ProductType":")" +
           productType + R"(","ProductUid":"krennoth","SetupProductCode":"KRNX","DetermineLocaleType":")" +
           detection +
           R"(","HasLocaleSpecificUid":true,"resource_map":{"WindowTitle_Setup":"WindowTitle_KrennothSetup",)"
           R"("WindowBackground":"krennoth_background.png"}})";
}

// The settings source captures this and reads text at the time of the call. A test can therefore
// change text and have it loaded later, but a Fixture must not be copied or moved, or the callback
// would point at the old object.
struct Fixture {
    explicit Fixture(std::string document)
        : text(std::move(document)),
          settings(Bootstrapper::SettingsSource{[this] { return text; }, [] { return true; }}),
          regions(std::make_shared<FakeRegions>()) {}
    std::string text;
    Bootstrapper::Settings settings;
    std::shared_ptr<FakeRegions> regions;
};

TEST(SettingsPersonality, ReleaseChannelFromTheProductType) {
    // Case does not matter, but blanks are not trimmed: "Beta " is no known type and gets channel
    // 0, as do "Alpha" and an empty type.
    const std::pair<const char*, int32_t> cases[] = {
        {"Retail", 0}, {"retail", 0}, {"Beta", 1},  {"beta", 1}, {"BETA", 1},
        {"PTR", 2},    {"ptr", 2},    {"Alpha", 0}, {"", 0},     {"Beta ", 0},
    };
    for (const auto& [type, channel] : cases) {
        Fixture f(Document(type));
        SettingsPersonality personality(f.regions, &f.settings);
        EXPECT_EQ(personality.GetReleaseChannel(), channel) << type;
    }
}

TEST(SettingsPersonality, ChannelIsFixedWhenMade) {
    Fixture f(Document("Beta"));
    SettingsPersonality personality(f.regions, &f.settings);
    f.text = Document("PTR");
    // Makes the settings load the changed text; the next check confirms that they now say PTR, so
    // the old channel can only come from the personality itself.
    f.settings.SetRequiredProductKey("");
    EXPECT_EQ(f.settings.Access().GetProductType(), "PTR");
    EXPECT_EQ(personality.GetReleaseChannel(), Bootstrapper::RELEASE_CHANNEL_BETA);
}

TEST(SettingsPersonality, PatchUrlLeadsWithTheLocalesRegion) {
    Fixture f(Document("Retail"));
    SettingsPersonality personality(f.regions, &f.settings);
    // The region goes in lower case in front of the host: deDE maps to EU and gives "eu.". The
    // last row takes the region table's fallback.
    const std::pair<const char*, const char*> cases[] = {
        {"deDE", "http://eu.patch.veltrane.com:1119/patch"},
        {"enUS", "http://us.patch.veltrane.com:1119/patch"},
        {"koKR", "http://kr.patch.veltrane.com:1119/patch"},
        {"zhCN", "http://cn.patch.veltrane.com:1119/patch"},
        {"enSG", "http://sg.patch.veltrane.com:1119/patch"},
        {"xxXX", "http://us.patch.veltrane.com:1119/patch"},
    };
    for (const auto& [locale, url] : cases) EXPECT_EQ(personality.GetPatchUrl(locale), url) << locale;
}

TEST(SettingsPersonality, APatchUrlInTheSettingsIsUsedWhole) {
    std::string document = Document("Retail");
    // Position 1 is just behind the opening brace, and the inserted member ends in a comma, so the
    // document stays valid JSON.
    document.insert(1, R"("PatchUrl":"https://patch.vltq.test:8443/patch",)");
    Fixture f(document);
    SettingsPersonality personality(f.regions, &f.settings);
    // No region is put in front, so two locales of different regions get the same URL.
    EXPECT_EQ(personality.GetPatchUrl("deDE"), "https://patch.vltq.test:8443/patch");
    EXPECT_EQ(personality.GetPatchUrl("koKR"), "https://patch.vltq.test:8443/patch");
}

TEST(SettingsPersonality, AnswersFromTheSettings) {
    Fixture f(Document("Retail"));
    SettingsPersonality personality(f.regions, &f.settings);
    EXPECT_EQ(personality.GetProductUid(), "krennoth");
    EXPECT_EQ(personality.GetSetupProductCode(), "KRNX");
    // The base setup name from the document with ".exe" added.
    EXPECT_EQ(personality.GetSetupExecutableName(), "Krennoth Saga Setup.exe");
    EXPECT_TRUE(personality.HasLocaleSpecificUid());
    EXPECT_FALSE(personality.IsQuelthTool());
    EXPECT_TRUE(personality.HasInterstitial());
    EXPECT_EQ(personality.MapStringKey("WindowTitle_Setup"), "WindowTitle_KrennothSetup");
    // Keys are matched with regard to case, and a key without an entry comes back unchanged.
    EXPECT_EQ(personality.MapStringKey("WINDOWTITLE_SETUP"), "WINDOWTITLE_SETUP");
    EXPECT_EQ(personality.MapStringKey("Install_Header"), "Install_Header");
    // Images are looked up in the same resource_map as strings, and unmapped names pass through in
    // the same way.
    EXPECT_EQ(personality.MapImageName("WindowBackground"), "krennoth_background.png");
    EXPECT_EQ(personality.MapImageName("btn_long_normal.png"), "btn_long_normal.png");
}

TEST(SettingsPersonality, DetectLocaleFollowsTheDetectionType) {
    struct Case {
        const char* type;
        bool found;
        const char* locale;
        std::vector<std::string> calls;
    };
    // The type must match exactly in lower case, so "VRD" finds nothing. In the rows that find
    // nothing no detection is called and the locale stays empty; in the others just one is called,
    // with the folder as given.
    const Case cases[] = {
        {"vrd", true, "frFR", {"vrd /games/k"}},
        {"tav", true, "koKR", {"tav /games/k"}},
        {"VRD", false, "", {}},
        {"", false, "", {}},
        {"other", false, "", {}},
    };
    for (const Case& c : cases) {
        Fixture f(Document("Retail", c.type));
        SettingsPersonality personality(f.regions, &f.settings);
        std::string locale;
        EXPECT_EQ(personality.DetectLocale("/games/k", locale), c.found) << c.type;
        EXPECT_EQ(locale, c.locale) << c.type;
        EXPECT_EQ(f.regions->calls, c.calls) << c.type;
    }
}

TEST(SettingsPersonality, RegionTableIsRequired) {
    Fixture f(Document("Retail"));
    EXPECT_THROW(SettingsPersonality(nullptr, &f.settings), std::invalid_argument);
    // The factory refuses a missing region table when it is made, not later when a personality is
    // asked for.
    EXPECT_THROW(Bootstrapper::SettingsPersonalityFactory(nullptr, &f.settings), std::invalid_argument);
}

TEST(PersonalityGlobals, MadeOnceThroughTheInstalledFactory) {
    Fixture f(Document("PTR"));
    // Holds only if no earlier test in the process left a factory installed, as these globals
    // outlive a test.
    EXPECT_EQ(Bootstrapper::GetPersonality(), nullptr);
    Bootstrapper::InstallPersonalityFactory(
        std::make_unique<Bootstrapper::SettingsPersonalityFactory>(f.regions, &f.settings));
    Bootstrapper::Personality* personality = Bootstrapper::GetPersonality();
    ASSERT_NE(personality, nullptr);
    // The same pointer again: the first call makes the object and later calls return it.
    EXPECT_EQ(Bootstrapper::GetPersonality(), personality);
    EXPECT_EQ(personality->GetReleaseChannel(), Bootstrapper::RELEASE_CHANNEL_PTR);
    EXPECT_NE(dynamic_cast<SettingsPersonality*>(personality), nullptr);

    // A newly installed factory makes the next personality.
    f.text = Document("Beta");
    // The channel is fixed when a personality is made, so the settings must hold "Beta" before the
    // next one is asked for.
    f.settings.SetRequiredProductKey("");
    Bootstrapper::InstallPersonalityFactory(
        std::make_unique<Bootstrapper::SettingsPersonalityFactory>(f.regions, &f.settings));
    ASSERT_NE(Bootstrapper::GetPersonality(), nullptr);
    EXPECT_EQ(Bootstrapper::GetPersonality()->GetReleaseChannel(), Bootstrapper::RELEASE_CHANNEL_BETA);

    // Drops the factory too, otherwise the next call would make a new personality. It also keeps
    // the globals from holding a pointer to f.settings after the fixture is gone.
    Bootstrapper::ReleasePersonality();
    EXPECT_EQ(Bootstrapper::GetPersonality(), nullptr);
}

}  // namespace
