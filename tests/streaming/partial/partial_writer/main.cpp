// Child process of the partial-file tests.
//   write PATH SIZE SEED SPLIT   writes blocks of the seed's bytes in a random order, flushing after every
//                                write, one "." on standard output per write, until it is killed
//   hold PATH SIZE               opens the single form (taking its lock), prints "READY", waits for the
//                                end of standard input
//   stream-exit MANIFEST FOLDER  starts streaming and returns from main without shutting it down
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/FileLayer.h"
#include "streaming/api/Streaming.h"
#include "streaming/partial/PartialFile.h"
#include "streaming/support/ServedFiles.h"

namespace Storage = Veltrane::Storage;

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "hold") == 0) {
        auto file = Storage::PartialFile::Open(Veltrane::File::GetStackWithoutStreaming(), argv[2],
                                               std::strtoull(argv[3], nullptr, 10), 1);
        if (!file) return 2;
        std::printf("READY\n");
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
        return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "stream-exit") == 0)
        return InitializeStreaming(argv[2], argv[3]) ? 0 : 5;
    if (argc < 6 || std::strcmp(argv[1], "write") != 0) return 1;
    const std::string path = argv[2];
    const uint64_t size = std::strtoull(argv[3], nullptr, 10);
    const auto seed = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    const bool split = std::strcmp(argv[5], "1") == 0;
    // Every write is a flush: the clock jumps past the flush interval at each reading.
    static std::atomic<uint64_t> now{0};
    Storage::SetPartialFileEnvironment({[] { return now += 40000; }, [](uint32_t) {}});
    const auto& stack = Veltrane::File::GetStackWithoutStreaming();
    std::unique_ptr<Storage::PartialFileBase> file;
    if (split) {
        file = Storage::SplitPartialFile::Open(stack, path, size, 1);
    } else {
        file = Storage::PartialFile::Open(stack, path, size, 1);
    }
    if (!file) return 3;
    const uint32_t blockSize = file->GetBlockSize();
    const uint64_t blocks = file->GetBlockCount();
    std::mt19937 random(seed);
    std::vector<char> buffer(blockSize);
    for (;;) {
        const uint64_t block = random() % blocks;
        const uint64_t offset = block * blockSize;
        const uint64_t count = std::min<uint64_t>(blockSize, size - offset);
        for (uint64_t i = 0; i < count; ++i) buffer[i] = testing_support::SourceByte(offset + i, seed);
        bool ok;
        if (random() % 4 == 0) {
            // Off the grid: two halves through the byte-range path.
            const auto half = static_cast<int32_t>(count / 2);
            ok = file->WriteRange(buffer.data(), static_cast<int64_t>(offset), half) &&
                 file->WriteRange(buffer.data() + half, static_cast<int64_t>(offset) + half,
                                  static_cast<int32_t>(count) - half);
        } else {
            ok = file->WriteBlocks(buffer.data(), static_cast<int64_t>(offset), static_cast<int32_t>(count));
        }
        if (!ok) return 4;
        if (random() % 8 == 0) (void)file->ClearPresence(static_cast<int64_t>(offset), 1);
        std::fputc('.', stdout);
        std::fflush(stdout);
    }
}
