// The launch manager and the settings as the worker sees them through its ports.
#include <gtest/gtest.h>

#include "bootstrapper/launch/FakeLaunchLocator.h"
#include "bootstrapper/settings/AppGlobals.h"
#include "bootstrapper/settings/Settings.h"
#include "bootstrapper/worker/adapters/LaunchManagerAdapter.h"
#include "bootstrapper/worker/adapters/SettingsAdapter.h"
#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

// Feeds real settings and a real launch manager with fixed input and checks what their adapters
// pass on. This JSON text stands in for the settings source, so both tests start from the same
// product data.
constexpr const char* kSettings =
    R"({"BaseSetupName":"Quillmarch Setup","ClientProductCode":"QMCH","ProductType":"Retail",)"
    R"("ProductUid":"quillmarch","SetupProductCode":"QMST"})";

TEST(LaunchManagerAdapterTest, AnswersFromTheParsedCommandLine) {
    testing_support::TempDir dir;
    Settings settings({[] { return std::string(kSettings); }, [] { return false; }});
    auto locator = std::make_shared<testing_support::FakeLaunchLocator>(dir / "Quillmarch Setup");
    auto manager = std::make_shared<LaunchManager>(locator, &settings);
    // The first element is the program's own path, as in argv. "--mode=launcher" is what makes
    // IsSetupMode answer false below.
    manager->Initialize({dir / "Quillmarch Setup", "--spawned", "--elevated", "--mode=launcher",
                         "--forceupdate", "--mfilurl=http://cdn.veltrane.test/setup.mfil",
                         "--latestversion=2370", "--transport=1", "--clientdir=/games/Quillmarch"});
    LaunchManagerAdapter adapter(manager);
    EXPECT_FALSE(adapter.IsSetupMode());
    EXPECT_TRUE(adapter.IsSpawned());
    EXPECT_TRUE(adapter.IsElevated());
    EXPECT_TRUE(adapter.HasForceUpdate());
    EXPECT_EQ(adapter.GetManifestUrl(), "http://cdn.veltrane.test/setup.mfil");
    EXPECT_EQ(adapter.GetLatestVersion(), 2370);
    EXPECT_EQ(adapter.GetTransport(), 1);
    EXPECT_EQ(adapter.GetClientDir(), "/games/Quillmarch");
    // No option controls this, so it is compared with the free function instead of a fixed value
    // and holds for either answer.
    EXPECT_EQ(adapter.IsSuperstrapper(), IsSuperstrapper());
    adapter.ClearForceUpdate();
    // Read from the manager, not the adapter, to prove that clearing reached the shared object.
    const LaunchManager::OptionMap options = manager->GetOptions();
    EXPECT_EQ(options.count("--forceupdate"), 0u);
    EXPECT_EQ(&adapter.GetManager(), manager.get());
}

TEST(SettingsAdapterTest, ProductCodeFromTheSettingsAndNoQuelthToolWithoutPersonality) {
    Settings settings({[] { return std::string(kSettings); }, [] { return false; }});
    SettingsAdapter adapter(&settings);
    EXPECT_EQ(adapter.GetClientProductCode(), "QMCH");
    // The factory is global to the process, so null is installed explicitly in case another test
    // left one behind.
    InstallPersonalityFactory(nullptr);
    EXPECT_FALSE(adapter.IsQuelthTool());
}

}  // namespace
}  // namespace Bootstrapper
