// Installs the crash handler, then runs the launch manager with "--crashdelay=1": the "Debug Crash Thread"
// must end the process through the crash path within the second. Exits with 3 if it never does.
#include <memory>
#include <string>

#include "bootstrapper/launch/FakeLaunchLocator.h"
#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/settings/Settings.h"
#include "foundation/crash/Debug.h"
#include "platform/thread/Clock.h"

int main(int argc, char** argv) {
    if (argc < 1) return 2;
    static Veltrane::Debug::ReportConfig config;
    Veltrane::Debug::InitReportConfig(&config, 1, 2368);
    if (!Veltrane::Debug::InstallCrashHandler(config)) return 2;

    auto locator = std::make_shared<testing_support::FakeLaunchLocator>(argv[0]);
    Bootstrapper::Settings settings(
        {[] {
             return std::string(R"({"BaseSetupName":"S","ClientProductCode":"C","ProductType":"Retail",)"
                                R"("ProductUid":"u","SetupProductCode":"P"})");
         },
         [] { return false; }});
    auto manager = std::make_shared<Bootstrapper::LaunchManager>(locator, &settings);
    manager->Initialize({argv[0], "--crashdelay=1", "--spawned"});
    platform::clock::Sleep(30000);
    return 3;
}
