// tsrbuild: packs files into an archive. Usage: tsrbuild OUT [-v VERSION] [-z] [-s SHIFT] NAME=PATH...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ArchiveBuilder.h"

// Fills one plan from the arguments in a left-to-right pass, loading each input wholly into
// memory, then builds and writes the container. A malformed argument (exit 2) or unreadable input
// (exit 1) ends the run before OUT is touched.
int main(int argc, char** argv) {
    using namespace Veltrane::Tessary;
    if (argc < 2) {
        std::fprintf(stderr, "usage: tsrbuild OUT [-v VERSION] [-z] [-s SHIFT] NAME=PATH...\n");
        return 2;
    }
    Build::ArchivePlan plan;
    bool compress = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // As the last argument, "-v" or "-s" has no value, fails this test and is rejected below
        // for lacking '='.
        if (arg == "-v" && i + 1 < argc) {
            plan.version = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "-s" && i + 1 < argc) {
            plan.sectorShift = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "-z") {
            compress = true;
        } else {
            // The first '=' splits, so a=b=c gives name "a" and path "b=c".
            const size_t equals = arg.find('=');
            if (equals == std::string::npos) {
                std::fprintf(stderr, "tsrbuild: expected NAME=PATH, got %s\n", arg.c_str());
                return 2;
            }
            std::ifstream in(arg.substr(equals + 1), std::ios::binary);
            if (!in) {
                std::fprintf(stderr, "tsrbuild: cannot read %s\n", arg.substr(equals + 1).c_str());
                return 1;
            }
            Build::FilePlan file;
            file.name = arg.substr(0, equals);
            file.data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            // Depends on argument order: "A=x -z B=y" leaves A plain and compresses B, whereas -v
            // and -s cover the whole archive wherever they stand.
            file.flags = compress ? (BLOCK_ZCOMP | BLOCK_SECTOR_CRC) : 0;
            plan.files.push_back(std::move(file));
        }
    }
    if (!Build::WriteFileBytes(argv[1], Build::BuildArchive(plan))) {
        std::fprintf(stderr, "tsrbuild: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
