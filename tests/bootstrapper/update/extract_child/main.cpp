// update_extract_child ROOT PACKAGE POINT N: extracts PACKAGE into ROOT and kills itself with SIGKILL at
// the Nth event of POINT: "write" (after a piece of a file is written), "rename" (before a rename),
// "remove" (after one file inside a ".trash" folder was deleted). Exits 0 when the point never came.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bootstrapper/update/Extractor.h"
#include "tessary/archive/Archive.h"

namespace {

class NoReports : public Bootstrapper::UpdateReports {
public:
    void ReportError(int32_t, const std::string&, const std::string&) override {}
    void ReportErrorCode(int32_t, const std::string&) override {}
    void ReportInstall(const std::string&, int32_t, int32_t) override {}
};

int g_left = 0;

void Count() {
    if (--g_left == 0) ::kill(::getpid(), SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: update_extract_child ROOT PACKAGE POINT N\n");
        return 2;
    }
    const std::string point = argv[3];
    g_left = std::atoi(argv[4]);
    Bootstrapper::ExtractorHooks hooks = Bootstrapper::DefaultExtractorHooks();
    const auto rename = hooks.rename;
    const auto remove = hooks.remove;
    if (point == "write") {
        hooks.onWritten = [](const std::string&, uint64_t) { Count(); };
    } else if (point == "rename") {
        hooks.rename = [rename](const std::string& from, const std::string& to) {
            Count();
            return rename(from, to);
        };
    } else if (point == "remove") {
        hooks.remove = [remove](const std::string& path) {
            if (std::filesystem::is_directory(path)) {
                for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
                    if (entry.is_regular_file()) {
                        std::filesystem::remove(entry.path());
                        break;
                    }
                }
            }
            Count();
            return remove(path);
        };
    }
    Veltrane::Tessary::ArchiveHandle archive = 0;
    if (!Veltrane::Tessary::ZFileOpenArchive(&archive, argv[2], 0, 0)) return 3;
    Bootstrapper::ExtractionRecord record;
    record.root = argv[1];
    record.archive = archive;
    NoReports reports;
    const bool placed = Bootstrapper::ExtractArchive(record, "", reports, hooks);
    (void)Veltrane::Tessary::ZFileCloseArchive(archive);
    return placed ? 0 : 4;
}
