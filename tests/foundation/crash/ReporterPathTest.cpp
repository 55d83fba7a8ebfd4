// The reporter path the crash path reads while another thread replaces it: always one whole path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "foundation/crash/CrashRecord.h"

namespace Veltrane::Debug {
namespace {

TEST(ReporterPathTest, ReplacementIsNeverSeenHalfWritten) {
    const std::string first = "/srv/" + std::string(240, 'a') + "/VeltraneError";
    const std::string second = "/opt/" + std::string(120, 'b') + "/VeltraneError";
    ReplaceReporterPath(first.c_str());
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) ReplaceReporterPath((i % 2 ? first : second).c_str());
        stop = true;
    });
    int reads = 0;
    int torn = 0;
    while (!stop.load()) {
        const char* path = CurrentReporterPath();
        torn += path != first && path != second;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads;

    // A path longer than the configuration holds is cut as the configuration would cut it.
    const std::string longer(400, 'c');
    ReplaceReporterPath(longer.c_str());
    EXPECT_EQ(std::strlen(CurrentReporterPath()), sizeof(ReportConfig::reporterPath) - 1);
    // Without a replacement the installed configuration's path counts.
    ReplaceReporterPath(nullptr);
    EXPECT_EQ(CurrentReporterPath(), InstalledReportConfig()->reporterPath);
}

}  // namespace
}  // namespace Veltrane::Debug
