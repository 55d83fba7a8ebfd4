// The settings record: the product's document, "game_map" selection, retries and the errors of a bad
// document.
#include "bootstrapper/settings/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/resources/ResourceTable.h"
#include "support/LogCapture.h"

namespace {

using Bootstrapper::Settings;
using Lines = std::vector<std::string>;

// The product's document as the program carries it.
constexpr const char* PRODUCT_DOCUMENT =
    R"({"BaseSetupName":"Krennoth Saga Setup","ClientProductCode":"Qma","DefaultLocale":"zhCN",)"
    R"("ProductType":"Retail","ProductUid":"krennoth","SetupProductCode":"KRNX","resource_map":{)"
    R"("Game_Required_Space_Description":"Game_Required_Space_Description_Krennoth",)"
    R"("Install_Header":"Install_Header_Krennoth","WindowBackground":"krennoth_background.png",)"
    R"("WindowTitle_Launcher":"WindowTitle_KrennothLauncher","WindowTitle_Setup":"WindowTitle_KrennothSetup"}})";

// "velmora" stands first, so it is what a missing key falls back to, and it sets IsQuelthTool,
// DefaultLocale and a resource_map that "krennoth" lacks, so values left over from it would show
// up. "broken" is a number where an entry should be an object.
constexpr const char* GAME_MAP_DOCUMENT = R"({"game_map":{
    "velmora":{"BaseSetupName":"Velmora Setup","ClientProductCode":"Qma","ProductType":"Beta","ProductUid":"velmora",
               "SetupProductCode":"VLMX","IsQuelthTool":true,"DefaultLocale":"enGB",
               "resource_map":{"WindowTitle_Setup":"WindowTitle_VelmoraSetup"}},
    "krennoth":{"BaseSetupName":"Krennoth Saga Setup","ClientProductCode":"Qma","ProductType":"Retail",
                "ProductUid":"krennoth","SetupProductCode":"KRNX","IsLauncher":true},
    "broken":5}})";

// A settings record over a document the test can change, counting its reads.
class SettingsTest : public testing::Test {
protected:
    // The document is stored in the fixture and read through a callback, so a test can assign
    // m_document later and the same record sees the new text at its next read. A second call
    // destroys the previous record, and references returned earlier must not be used after it.
    // m_reads is not reset.
    Settings& Make(std::string document, bool interstitial = false) {
        m_document = std::move(document);
        m_interstitial = interstitial;
        m_settings =
            std::make_unique<Settings>(Bootstrapper::SettingsSource{[this] {
                                                                        ++m_reads;
                                                                        return m_document;
                                                                    },
                                                                    [this] { return m_interstitial; }});
        return *m_settings;
    }

    testing_support::LogCapture m_log;
    std::string m_document;
    bool m_interstitial = false;
    // Counted inside the source callback, which the threaded test reaches from four threads.
    std::atomic<int> m_reads{0};
    // Declared last and so destroyed first, while the document and the counter its callbacks point
    // to still exist.
    std::unique_ptr<Settings> m_settings;
};

// A complete record is kept: the second Access() neither calls the source again nor logs, which is
// why one read and one pair of log lines are expected after two accesses.
TEST_F(SettingsTest, ProductDocumentIsReadOnce) {
    Settings& settings = Make(PRODUCT_DOCUMENT);
    settings.Access();
    settings.Access();
    EXPECT_EQ(m_reads, 1);
    EXPECT_TRUE(settings.IsRead());
    EXPECT_EQ(settings.GetBaseSetupName(), "Krennoth Saga Setup");
    EXPECT_EQ(settings.GetClientProductCode(), "Qma");
    EXPECT_EQ(settings.GetDefaultLocale(), "zhCN");
    EXPECT_EQ(settings.GetProductType(), "Retail");
    EXPECT_EQ(settings.GetProductUid(), "krennoth");
    EXPECT_EQ(settings.GetSetupProductCode(), "KRNX");
    // Keys that the document does not give answer an empty string or false and do not keep the
    // record from being read.
    EXPECT_EQ(settings.GetLocaleDetectionType(), "");
    EXPECT_FALSE(settings.HasLocaleSpecificUid());
    EXPECT_FALSE(settings.IsQuelthTool());
    EXPECT_FALSE(settings.IsLauncher());
    EXPECT_FALSE(settings.IsGameMapUsed());
    EXPECT_FALSE(settings.HasInterstitialScreen());
    EXPECT_EQ(settings.GetResourceMap().size(), 5u);
    EXPECT_EQ(settings.MapResourceName("WindowTitle_Setup"), "WindowTitle_KrennothSetup");
    EXPECT_EQ(settings.MapResourceName("WindowBackground"), "krennoth_background.png");
    // Names are matched with their case, and a name without an entry comes back unchanged, so
    // callers can pass any resource name through the map.
    EXPECT_EQ(settings.MapResourceName("windowtitle_setup"), "windowtitle_setup");
    EXPECT_EQ(settings.MapResourceName("Splash_Title"), "Splash_Title");
    EXPECT_EQ(m_log.Lines(), (Lines{"I Initializing settings", "I Successfully initialized settings"}));
}

// The interstitial flag is passed to Make() and comes from the second callback; it is no key of
// the document. A document without a resource_map still counts as read and leaves the map empty.
TEST_F(SettingsTest, OptionalKeysOfTheirTypeAreRead) {
    Settings& settings =
        Make(R"({"BaseSetupName":"S","ClientProductCode":"C","ProductType":"PTR","ProductUid":"u",
        "SetupProductCode":"P","DetermineLocaleType":"tav","HasLocaleSpecificUid":true,"IsQuelthTool":true,
        "IsLauncher":true,"RedirectHost":"pages.veltrane.test"})",
             true);
    settings.Access();
    EXPECT_TRUE(settings.IsRead());
    EXPECT_EQ(settings.GetRedirectHost(), "pages.veltrane.test");
    EXPECT_EQ(settings.GetLocaleDetectionType(), "tav");
    EXPECT_TRUE(settings.HasLocaleSpecificUid());
    EXPECT_TRUE(settings.IsQuelthTool());
    EXPECT_TRUE(settings.IsLauncher());
    EXPECT_TRUE(settings.HasInterstitialScreen());
    EXPECT_TRUE(settings.GetResourceMap().empty());
}

// An optional key of the wrong type is treated as if it were absent: the string "true" and the
// number 1 do not turn into a true flag, and the locale given as 7 stays empty. None of this makes
// the record incomplete. The redirect host differs in having a default, the service constant.
TEST_F(SettingsTest, OptionalKeysOfAnotherTypeAreLeftUnset) {
    Settings& settings = Make(R"({"BaseSetupName":"S","ClientProductCode":"C","ProductType":"Retail",
        "ProductUid":"u","SetupProductCode":"P","IsLauncher":"true","IsQuelthTool":1,"DefaultLocale":7,
        "DetermineLocaleType":null})");
    settings.Access();
    EXPECT_TRUE(settings.IsRead());
    EXPECT_FALSE(settings.IsLauncher());
    EXPECT_FALSE(settings.IsQuelthTool());
    EXPECT_EQ(settings.GetDefaultLocale(), "");
    EXPECT_EQ(settings.GetLocaleDetectionType(), "");
    EXPECT_EQ(settings.GetRedirectHost(), Bootstrapper::REDIRECT_SERVICE_HOST);  // none given
}

// A required key of the wrong type counts as missing, so ClientProductCode given as 5 is reported
// just like the absent ProductUid. Unlike a complete record, an incomplete one is not kept as
// final: the next Access() asks the source again, giving two reads here.
TEST_F(SettingsTest, MissingRequiredKeysAreLoggedAndRetriedAtEveryAccess) {
    Settings& settings =
        Make(R"({"BaseSetupName":"S","ClientProductCode":5,"ProductType":"Retail","SetupProductCode":"P",)"
             R"("resource_map":{"A":"B"}})");
    settings.Access();
    EXPECT_FALSE(settings.IsRead());
    // What was read is kept.
    EXPECT_EQ(settings.GetBaseSetupName(), "S");
    EXPECT_EQ(settings.MapResourceName("A"), "B");
    // The order is part of the expectation: ProductUid is reported before ClientProductCode, and
    // no success line follows.
    const Lines once = {"I Initializing settings", "I Missing Setting: ProductUid",
                        "I Missing Setting: ClientProductCode"};
    EXPECT_EQ(m_log.Lines(), once);

    m_log.Clear();
    settings.Access();
    EXPECT_EQ(m_reads, 2);
    EXPECT_EQ(m_log.Lines(), once);
}

// A document that cannot be parsed or has the wrong shape is handled differently from one with
// missing keys: it logs a single error and changes no value, whereas missing keys still let the
// other values in.
TEST_F(SettingsTest, BadDocumentsFailWholeAndKeepThePreviousRecord) {
    // Besides text that is no JSON object, the list holds well-formed objects with a wrong part: a
    // resource_map with a number as a value, a resource_map that is an array, and a game_map that
    // is a string or an array.
    const char* const documents[] = {
        "",
        "not json",
        R"(["BaseSetupName"])",
        R"({"BaseSetupName":"S","ClientProductCode":"C","ProductType":"Retail","ProductUid":"u",)"
        R"("SetupProductCode":"P","resource_map":{"A":"B","N":5}})",
        R"({"BaseSetupName":"S","ClientProductCode":"C","ProductType":"Retail","ProductUid":"u",)"
        R"("SetupProductCode":"P","resource_map":["A"]})",
        R"({"game_map":"krennoth"})",
        R"({"game_map":[{"ProductUid":"u"}]})",
    };
    for (const char* document : documents) {
        Settings& settings = Make(PRODUCT_DOCUMENT);
        settings.Access();
        m_document = document;
        // The product document was read completely, so a further Access() would not look at the
        // source. Setting the key marks the record unread, which makes the next access parse the
        // replaced document.
        settings.SetRequiredProductKey("krennoth");
        m_log.Clear();
        settings.Access();
        EXPECT_FALSE(settings.IsRead()) << document;
        EXPECT_EQ(m_log.Lines(), (Lines{"I Initializing settings", "E Failed to parse settings"}))
            << document;
        EXPECT_EQ(settings.GetProductUid(), "krennoth") << document;
        EXPECT_EQ(settings.MapResourceName("WindowTitle_Setup"), "WindowTitle_KrennothSetup") << document;
        // One of the documents maps "A" to "B" before its bad "N". "A" must still answer itself,
        // so a map is taken over only once the whole document has proved good.
        EXPECT_EQ(settings.MapResourceName("A"), "A") << document;
        EXPECT_FALSE(settings.IsGameMapUsed()) << document;
    }
}

// "krennoth_enUS" is cut at its last "_" to "krennoth". That is the second entry, so finding it
// shows that the key decided and not the order in the document.
TEST_F(SettingsTest, GameMapEntryChosenByTheRequiredKey) {
    Settings& settings = Make(GAME_MAP_DOCUMENT);
    settings.SetRequiredProductKey("krennoth_enUS");
    settings.Access();
    EXPECT_TRUE(settings.IsRead());
    EXPECT_TRUE(settings.IsGameMapUsed());
    EXPECT_EQ(settings.GetProductUid(), "krennoth");
    EXPECT_TRUE(settings.IsLauncher());
    EXPECT_EQ(m_log.Lines(), (Lines{"I Initializing settings", "I Successfully initialized settings"}));

    // Only the part before the last "_" names the entry.
    settings.SetRequiredProductKey("velmora_x_deDE");
    settings.Access();
    EXPECT_FALSE(settings.IsRead());
    // "velmora_x_deDE" was cut to "velmora_x", which has no entry. A key without "_" is taken
    // whole, and the record recovers from the failed choice as soon as a matching key is set.
    settings.SetRequiredProductKey("krennoth");
    settings.Access();
    EXPECT_TRUE(settings.IsRead());
}

// Without a key the error line is logged, but reading goes on with the first entry and still ends
// in success, so that line alone does not mean that the settings are unusable.
TEST_F(SettingsTest, GameMapWithoutAKeyTakesTheFirstEntry) {
    Settings& settings = Make(GAME_MAP_DOCUMENT);
    settings.Access();
    EXPECT_TRUE(settings.IsRead());
    EXPECT_EQ(settings.GetProductUid(), "velmora");
    EXPECT_EQ(m_log.Lines(), (Lines{"I Initializing settings", "E No required UID specified for settings",
                                    "I Successfully initialized settings"}));
}

TEST_F(SettingsTest, GameMapWithoutTheProductAnswersUnreadSilently) {
    // Three ways to find no entry: "orvane" is not in the map, "broken" is there but is no object,
    // and "krennoth-enUS" has no "_" to cut at, so the whole text is looked up.
    const char* const keys[] = {"orvane_enUS", "broken", "krennoth-enUS"};
    for (const char* key : keys) {
        Settings& settings = Make(GAME_MAP_DOCUMENT);
        settings.SetRequiredProductKey(key);
        m_log.Clear();
        settings.Access();
        EXPECT_FALSE(settings.IsRead()) << key;
        // The flag tells that the document has a game_map, not that an entry was found in it.
        EXPECT_TRUE(settings.IsGameMapUsed()) << key;
        EXPECT_EQ(m_log.Lines(), (Lines{"I Initializing settings"})) << key;
    }
    // With no key and no entries there is no first entry to fall back on, so the record stays
    // unread.
    Settings& empty = Make(R"({"game_map":{}})");
    empty.Access();
    EXPECT_FALSE(empty.IsRead());
}

TEST_F(SettingsTest, ChoosingAnotherEntryLeavesNothingOfTheFirst) {
    Settings& settings = Make(GAME_MAP_DOCUMENT);
    settings.Access();  // before "--game" is applied: the first entry
    ASSERT_TRUE(settings.IsQuelthTool());
    settings.SetRequiredProductKey("krennoth_enUS");
    // Changing the key drops the read state at once, before the next Access(), so nobody takes the
    // old entry for the new choice.
    EXPECT_FALSE(settings.IsRead());
    settings.Access();
    EXPECT_EQ(settings.GetProductUid(), "krennoth");
    EXPECT_FALSE(settings.IsQuelthTool());
    EXPECT_EQ(settings.GetDefaultLocale(), "");
    // "krennoth" gives no resource_map, so the name "velmora" had mapped must answer itself again.
    // Values have to be cleared, not just overwritten by the keys present.
    EXPECT_EQ(settings.MapResourceName("WindowTitle_Setup"), "WindowTitle_Setup");
}

TEST_F(SettingsTest, IncompleteSettingsMayBeReadFromManyThreads) {
    // Every access parses again while the record is incomplete; the record's lock keeps readers whole.
    Settings& settings = Make(R"({"BaseSetupName":"S","ProductType":"Beta","resource_map":{"A":"B"}})");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&settings] {
            for (int i = 0; i < 50; ++i) {
                // The values of an incomplete record must stay readable while another thread
                // parses again; a reader that met a half-filled record would miss "Beta" or the
                // mapping of "A".
                EXPECT_EQ(settings.Access().GetProductType(), "Beta");
                EXPECT_EQ(settings.MapResourceName("A"), "B");
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads with 50 accesses each make 200 reads, one per access, since the missing
    // required keys keep the record incomplete throughout. The count is final only after the
    // joins.
    EXPECT_EQ(m_reads, 200);
    EXPECT_FALSE(settings.IsRead());
}

const unsigned char SETTINGS_BYTES[] =
    R"({"BaseSetupName":"S","ClientProductCode":"C","ProductType":"Beta","ProductUid":"u","SetupProductCode":"P"})";
const unsigned char SCREEN_BYTES[] = "{}";

TEST(SettingsResources, InterstitialFollowsTheScreenResource) {
    // The sizes leave out the terminating null that the string literals add. The settings entry
    // comes second, so the tables below can drop the screen by starting one entry later, or hold
    // nothing with a count of 0.
    const Bootstrapper::ResourceEntry withScreen[] = {
        {"JSON", "SCREEN.INTERSTITIAL.JSON", SCREEN_BYTES, sizeof(SCREEN_BYTES) - 1},
        {"JSON", "SETTINGS.JSON", SETTINGS_BYTES, sizeof(SETTINGS_BYTES) - 1},
    };
    const Bootstrapper::ResourceTable table(withScreen, 2);
    Settings settings(Bootstrapper::SettingsSourceFromResources(table));
    EXPECT_TRUE(settings.Access().IsRead());
    EXPECT_EQ(settings.GetProductType(), "Beta");
    EXPECT_TRUE(settings.HasInterstitialScreen());

    const Bootstrapper::ResourceTable settingsOnly(withScreen + 1, 1);
    Settings plain(Bootstrapper::SettingsSourceFromResources(settingsOnly));
    EXPECT_TRUE(plain.Access().IsRead());
    // The settings bytes are the same as before, so the flag follows the presence of the screen
    // entry alone.
    EXPECT_FALSE(plain.HasInterstitialScreen());

    const Bootstrapper::ResourceTable none(withScreen, 0);
    Settings missing(Bootstrapper::SettingsSourceFromResources(none));
    // A table without the settings resource leaves the record unread; no exception reaches the
    // caller.
    EXPECT_FALSE(missing.Access().IsRead());
}

TEST(SettingsResources, TheProgramCarriesTheProductsSettings) {
    // Access() is not called here, so GetSettings() has to hand out a record that is already read.
    // The expected values repeat those of PRODUCT_DOCUMENT, and a change to the product's settings
    // must be made in both places.
    const Settings& settings = Bootstrapper::GetSettings();
    EXPECT_TRUE(settings.IsRead());
    EXPECT_EQ(settings.GetBaseSetupName(), "Krennoth Saga Setup");
    EXPECT_EQ(settings.GetProductUid(), "krennoth");
    EXPECT_EQ(settings.GetSetupProductCode(), "KRNX");
    EXPECT_EQ(settings.GetClientProductCode(), "Qma");
    EXPECT_EQ(settings.GetDefaultLocale(), "zhCN");
    EXPECT_EQ(settings.GetProductType(), "Retail");
    EXPECT_EQ(settings.MapResourceName("WindowTitle_Launcher"), "WindowTitle_KrennothLauncher");
    EXPECT_EQ(settings.MapResourceName("Install_Header"), "Install_Header_Krennoth");
    EXPECT_EQ(settings.MapResourceName("Game_Required_Space_Description"),
              "Game_Required_Space_Description_Krennoth");
}

}  // namespace
