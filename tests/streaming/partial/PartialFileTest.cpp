// Partial files: on-disk forms, loading, block writes, flushing, locking across processes, crash safety.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/file/FileLayer.h"
#include "streaming/partial/PartialFile.h"
#include "streaming/support/ServedFiles.h"
#include "support/FaultInjection.h"
#include "support/TempDir.h"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn so
// that the child gets the same environment as the test.
extern char** environ;

namespace {

namespace File = Veltrane::File;
using Veltrane::Storage::BlockRange;
using Veltrane::Storage::ByteRange;
using Veltrane::Storage::PartialFile;
using Veltrane::Storage::PartialFileBase;
using Veltrane::Storage::SplitPartialFile;

// 16384 bytes. Several tables below write offsets as plain multiples of that number, so a change
// of the block size means changing them as well.
constexpr uint32_t kBlock = PartialFileBase::kBlockSize;

// Reads in binary mode, so the bytes compare exactly. A file that cannot be opened gives an empty
// string, which the size checks of the callers then catch.
std::string ReadRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteRaw(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Each byte depends on its offset in the file and on the seed. Data stored at the wrong place, or
// left over from a run with another seed, therefore does not compare equal.
std::string Block(uint64_t offset, uint64_t count, uint32_t seed = 1) {
    std::string out(count, '\0');
    for (uint64_t i = 0; i < count; ++i) out[i] = testing_support::SourceByte(offset + i, seed);
    return out;
}
// Builds the 24 bytes that end a single file: 4 of signature, 4 of version, 4 of tag, 8 of data
// size and 4 of block size, with numbers stored low byte first. The tag goes through uint32_t, so
// -9 becomes F7 FF FF FF.
std::string Trailer(int32_t tag, uint64_t size, uint32_t blockSize = kBlock) {
    std::string t = "ptv3";
    auto put = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) t.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(3, 4);
    put(static_cast<uint32_t>(tag), 4);
    put(size, 8);
    put(blockSize, 4);
    return t;
}

class PartialFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        File::ClearThreadErrorState();
        // Time and pauses come from the fixture: the clock moves only when a test changes m_now,
        // and a pause is noted instead of waited for. Flush intervals and retry schedules can so
        // be checked to the millisecond.
        Veltrane::Storage::SetPartialFileEnvironment(
            {[this] { return m_now.load(); }, [this](uint32_t ms) { m_pauses.push_back(ms); }});
    }
    // The functions set in SetUp point into this fixture object, so they have to be taken out
    // before it is destroyed.
    void TearDown() override { Veltrane::Storage::SetPartialFileEnvironment({}); }
    std::unique_ptr<PartialFile> OpenSingle(uint64_t size, int32_t tag = 5) {
        return PartialFile::Open(File::GetStackWithoutStreaming(), m_path, size, tag);
    }
    std::unique_ptr<SplitPartialFile> OpenSplit(uint64_t size, int32_t tag = 5) {
        return SplitPartialFile::Open(File::GetStackWithoutStreaming(), m_path, size, tag);
    }

    testing_support::TempDir m_temp;
    // The folder "sub" does not exist at first, so opening a file here also shows that Open
    // creates it. The member stands after m_temp because it is built from it.
    std::string m_path = m_temp / "sub/data.bin";
    std::atomic<uint64_t> m_now{1000};
    std::vector<uint32_t> m_pauses;
};

TEST_F(PartialFileTest, NewSingleFileHasBitmapAndTrailerByteForByte) {
    {
        // The inner scope closes the file before the raw bytes are read. Closing is also what
        // removes the lock file checked at the end.
        auto file = OpenSingle(40000, -9);
        ASSERT_TRUE(file);
        EXPECT_FALSE(file->HasNoLock());
        EXPECT_TRUE(std::filesystem::exists(m_path + ".lock"));
        EXPECT_EQ(file->GetBlockCount(), 3u);
        EXPECT_FALSE(file->IsFullyPresent());
    }
    const std::string raw = ReadRaw(m_path);
    // The layout is data, bitmap, trailer. 40000 bytes are two full blocks and one of 7232, so
    // three bits are needed and one bitmap byte is enough.
    ASSERT_EQ(raw.size(), 40000u + 1 + 24);
    EXPECT_EQ(raw.substr(40000, 1), std::string(1, '\0'));
    EXPECT_EQ(raw.substr(40001), Trailer(-9, 40000));
    EXPECT_FALSE(std::filesystem::exists(m_path + ".lock"));
}

TEST_F(PartialFileTest, NewSplitFileHasExactDataAndMeta) {
    {
        auto file = OpenSplit(40000, 7);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->WriteBlocks(Block(16384, kBlock).data(), 16384, kBlock));
    }
    EXPECT_EQ(std::filesystem::file_size(m_path), 40000u);
    // The split form keeps the data file at its exact size and puts the bookkeeping beside it: 8
    // bytes of signature, 8 of size, 4 of tag and 4 of block size, then the bitmap from offset 24.
    // Bit 1 is set for block 1, which gives the final 02.
    std::string meta = "PARTIAL1";
    for (int i = 0; i < 8; ++i) meta.push_back(static_cast<char>(40000ull >> (8 * i)));
    // The length is passed explicitly because the text contains zero bytes, and the constructor
    // would otherwise stop at the first of them.
    meta += std::string("\x07\x00\x00\x00\x00\x40\x00\x00", 8);
    meta.push_back('\x02');
    EXPECT_EQ(ReadRaw(m_path + ".meta"), meta);
    auto again = OpenSplit(40000, 7);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->IsRangePresent(16384, kBlock));
    EXPECT_FALSE(again->IsRangePresent(0, 1));
}

TEST_F(PartialFileTest, LoadRules) {
    const uint64_t size = 40000;
    const std::string data = Block(0, size);
    // A file of full length with no bookkeeping counts as complete. The trailers naming other
    // block sizes have bitmaps that fit them, one byte for a single 64 KiB block and two for ten 4
    // KiB blocks, so the block size alone gets them refused. The .meta texts are 24 header bytes
    // and one bitmap byte, 01 for block 0 only and 07 for all three.
    struct Case {
        const char* name;
        std::string onDisk;
        std::string meta;  // written beside when not empty
        bool complete;
        bool block1Present;
    } cases[] = {
        {"full length, no bookkeeping", data, "", true, true},
        {"trailer with the tag's other sign", data + std::string(1, '\x02') + Trailer(-5, size), "", false,
         true},
        {"trailer of another size", data + std::string(1, '\x07') + Trailer(5, size - 1), "", false, false},
        {"bitmap not ending at the trailer", data + std::string(2, '\x07') + Trailer(5, size), "", false,
         false},
        {"trailer with another tag", data + std::string(1, '\x07') + Trailer(6, size), "", false, false},
        // Block sizes the storage's buffers do not hold: the file is rebuilt on the usual grid.
        {"trailer naming 64 KiB blocks", data + std::string(1, '\x01') + Trailer(5, size, 65536), "", false,
         false},
        {"trailer naming 4 KiB blocks", data + std::string(2, '\xff') + Trailer(5, size, 4096), "", false,
         false},
        {"full length but a .meta shows missing blocks", data,
         std::string("PARTIAL1\x40\x9c\0\0\0\0\0\0\x05\0\0\0\0\x40\0\0\x01", 25), false, false},
        {"full length and a complete .meta", data,
         std::string("PARTIAL1\x40\x9c\0\0\0\0\0\0\x05\0\0\0\0\x40\0\0\x07", 25), true, true},
    };
    for (const Case& c : cases) {
        WriteRaw(m_path, "");
        // Removes the .meta of the previous row, which would otherwise decide the outcome of this
        // one.
        std::filesystem::remove(m_path + ".meta");
        std::filesystem::create_directories(m_temp / "sub");
        WriteRaw(m_path, c.onDisk);
        if (!c.meta.empty()) WriteRaw(m_path + ".meta", c.meta);
        {
            auto file = OpenSingle(size, 5);
            ASSERT_TRUE(file) << c.name;
            EXPECT_EQ(file->IsFullyPresent(), c.complete) << c.name;
            EXPECT_EQ(file->IsRangePresent(16384, 1), c.block1Present) << c.name;
            EXPECT_EQ(file->GetBlockSize(), kBlock) << c.name;
        }
        const std::string raw = ReadRaw(m_path);
        // Whatever was found, closing leaves the normal single form of 40025 bytes. When
        // bookkeeping is refused, only the presence bits are lost and the data stays where it was.
        ASSERT_EQ(raw.size(), size + 1 + 24) << c.name;
        EXPECT_EQ(raw.substr(0, size), data) << c.name;  // data bytes are never lost
    }
}

// A file layer that records every write and flush of the streams opened through it, in order.
struct RecordedOp {
    bool flush;
    std::string path;
    // Holds -1 for a plain write, which carries no offset, and 0 for a flush. The check below
    // skips writes with -1, since it cannot tell which block they touch.
    int64_t offset;
    std::string bytes;
};
// A layer is a table of plain functions and has no link to the test object, so the record lives in
// globals. The lock covers stream operations that run on other threads.
std::mutex g_recordLock;
std::vector<RecordedOp> g_recorded;

bool RecordWrite(File::StackNode* node, File::Request* request) {
    // The request is passed down first and recorded only when it succeeded, so the list shows what
    // really reached the layers below and in which order.
    const bool ok = File::DispatchLower(node, request);
    if (ok && request->stream != nullptr && request->stream->path != nullptr) {
        std::lock_guard<std::mutex> guard(g_recordLock);
        const int64_t at = request->operation == File::OP_WRITE_AT ? request->offset : -1;
        // The bytes are copied because the buffer belongs to the caller and may be reused. A
        // negative count is raised to 0, as it would otherwise turn into a huge size.
        g_recorded.push_back({false, request->stream->path, at,
                              std::string(static_cast<const char*>(request->buffer),
                                          static_cast<size_t>(std::max(request->byteCount, 0)))});
    }
    return ok;
}
bool RecordFlush(File::StackNode* node, File::Request* request) {
    const bool ok = File::DispatchLower(node, request);
    if (ok && request->stream != nullptr && request->stream->path != nullptr) {
        std::lock_guard<std::mutex> guard(g_recordLock);
        g_recorded.push_back({true, request->stream->path, 0, {}});
    }
    return ok;
}
File::LayerTable MakeRecording() {
    // An operation's slot is its code divided by 4. Both kinds of write share one function, which
    // tells them apart by that code. The remaining slots stay null.
    File::LayerTable table{};
    table.slots[File::OP_WRITE / 4] = &RecordWrite;
    table.slots[File::OP_WRITE_AT / 4] = &RecordWrite;
    table.slots[File::OP_FLUSH / 4] = &RecordFlush;
    table.name = "Recording";
    return table;
}
// Lives as long as the program because the stack is given its address. RemoveTopLayer names the
// layer by the same address.
const File::LayerTable kRecording = MakeRecording();

TEST_F(PartialFileTest, DataIsFlushedBeforeTheBitmapThatMarksItPresent) {
    // Five full blocks and one of 100 bytes make 82020 bytes in six blocks, so the last block is
    // short and the bitmap fits in one byte.
    const uint64_t size = 5 * kBlock + 100;
    for (bool split : {false, true}) {
        std::filesystem::remove_all(m_temp / "sub");
        std::filesystem::create_directories(m_temp / "sub");
        // Stream operations run on the process-wide stack of the moment: the layer goes on it.
        File::Stack stack = File::GetCurrentStack();
        File::PushLayer(stack, &kRecording);
        File::GetGlobalStack().Replace(stack);
        {
            // Clears the record for each form, so that the indexes compared below belong to a
            // single file's history.
            std::lock_guard<std::mutex> guard(g_recordLock);
            g_recorded.clear();
        }
        {
            // The file lives in this inner scope so that the writes made on closing still pass
            // through the recording layer, which is removed just after.
            std::unique_ptr<PartialFileBase> file;
            if (split) {
                file = SplitPartialFile::Open(stack, m_path, size, 5);
            } else {
                file = PartialFile::Open(stack, m_path, size, 5);
            }
            EXPECT_TRUE(file) << split;
            if (!file) break;
            // Blocks arrive out of order, with flushes due in between and at the close.
            for (uint64_t block : {3u, 0u, 5u, 1u}) {
                const uint64_t at = block * kBlock;
                const auto count = static_cast<int32_t>(std::min<uint64_t>(kBlock, size - at));
                EXPECT_TRUE(file->WriteBlocks(Block(at, static_cast<uint64_t>(count)).data(),
                                              static_cast<int64_t>(at), count));
                // Moves the clock past the flush interval after each block, so the next write
                // finds a bitmap flush due. Without this the bitmap would be written at the end
                // only, and the order in between would go unchecked.
                m_now += PartialFile::kFlushIntervalMs + 5000;
            }
            EXPECT_TRUE(file->Flush());
        }
        File::GetGlobalStack().RemoveTopLayer(&kRecording);
        std::lock_guard<std::mutex> guard(g_recordLock);
        const std::string metaPath = m_path + ".meta";
        // The bitmap follows the 24-byte header in the .meta, or starts directly behind the data
        // in the single form.
        const int64_t bitmapAt = split ? 24 : static_cast<int64_t>(size);
        const std::string& bitmapPath = split ? metaPath : m_path;
        std::map<uint64_t, size_t> dataWritten;  // block -> index of its data write
        size_t lastDataFlush = 0;
        bool anyDataFlush = false;
        int bitmapWrites = 0;
        for (size_t i = 0; i < g_recorded.size(); ++i) {
            const RecordedOp& op = g_recorded[i];
            if (op.flush) {
                // In the split form a flush of the .meta does not count, because it says nothing
                // about whether the data has reached the disk.
                if (op.path == m_path) {
                    lastDataFlush = i;
                    anyDataFlush = true;
                }
                continue;
            }
            // In the single form data and bitmap share one path, so only the offset separates
            // them. A write that spans several blocks is noted for each, and a repeated write
            // moves the block's index forward, so that it needs a new flush.
            if (op.path == m_path && op.offset >= 0 && op.offset < static_cast<int64_t>(size)) {
                for (uint64_t b = static_cast<uint64_t>(op.offset) / kBlock;
                     b * kBlock < static_cast<uint64_t>(op.offset) + op.bytes.size(); ++b)
                    dataWritten[b] = i;
                continue;
            }
            // For 82020 bytes the first division rounds up to 6 blocks, and the second gives 1
            // byte of bitmap.
            const int64_t bitmapBytes = static_cast<int64_t>((size + kBlock - 1) / kBlock + 7) / 8;
            if (op.path != bitmapPath || op.offset < bitmapAt || op.offset >= bitmapAt + bitmapBytes)
                continue;
            // Every block this bitmap write marks present was written and then flushed before it.
            const size_t inBitmap =
                std::min(op.bytes.size(), static_cast<size_t>(bitmapAt + bitmapBytes - op.offset));
            for (size_t byte = 0; byte < inBitmap; ++byte) {
                for (int bit = 0; bit < 8; ++bit) {
                    if ((static_cast<uint8_t>(op.bytes[byte]) & (1u << bit)) == 0) continue;
                    // The lowest bit of a byte stands for its first block, so bit 5 of the first
                    // byte is block 5 and the next byte would start at block 8.
                    const uint64_t block = (static_cast<uint64_t>(op.offset - bitmapAt) + byte) * 8 + bit;
                    ++bitmapWrites;
                    ASSERT_TRUE(dataWritten.count(block))
                        << split << " block " << block << " marked unwritten";
                    // The order needed is data write, data flush, bitmap write. In any other order
                    // a crash in between could leave a block marked present whose bytes never
                    // reached the disk.
                    EXPECT_TRUE(anyDataFlush && lastDataFlush > dataWritten[block] && lastDataFlush < i)
                        << split << ": block " << block << " marked present before its data was flushed";
                }
            }
        }
        // Guards against a pass by default: had no bitmap write been recognised, the checks above
        // would not have run at all.
        EXPECT_GT(bitmapWrites, 0) << split;
    }
}

TEST_F(PartialFileTest, WriteBlocksRules) {
    auto file = OpenSingle(40000);
    ASSERT_TRUE(file);
    const std::string bytes(kBlock * 2, 'x');
    // A write must start on a block boundary and cover exactly one block, or exactly what is left
    // for the last one, here 40000 - 32768 = 7232 bytes. Empty, negative, misaligned and overlong
    // writes are refused.
    struct Case {
        int64_t offset;
        int32_t size;
        bool ok;
    } cases[] = {
        {0, static_cast<int32_t>(kBlock), true},
        {1, static_cast<int32_t>(kBlock), false},
        {16384, 100, false},
        {32768, 40000 - 32768, true},
        {32768, static_cast<int32_t>(kBlock), false},
        {-16384, static_cast<int32_t>(kBlock), false},
        {0, 0, false},
        {16384, static_cast<int32_t>(kBlock * 2), false},
        {49152, static_cast<int32_t>(kBlock), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file->WriteBlocks(bytes.data(), c.offset, c.size), c.ok) << c.offset;
    EXPECT_TRUE(file->IsRangePresent(0, 16384));
    // Two rows aimed at block 1 and both were refused, so it must still be missing: a rejected
    // write leaves no trace in the bitmap.
    EXPECT_FALSE(file->IsRangePresent(16384, 1));
    EXPECT_TRUE(file->IsRangePresent(32768, 7232));

    auto split = std::unique_ptr<SplitPartialFile>();
    // Uses a second path, since the single file is still open and holds the lock on the first.
    m_path = m_temp / "split.bin";
    split = OpenSplit(40000);
    ASSERT_TRUE(split);
    for (const Case& c : cases)
        EXPECT_EQ(split->WriteBlocks(bytes.data(), c.offset, c.size), c.ok) << c.offset;
}

TEST_F(PartialFileTest, RangeQueries) {
    auto file = OpenSingle(5 * kBlock + 100);
    ASSERT_TRUE(file);
    const std::string bytes(kBlock, 'y');
    ASSERT_TRUE(file->WriteBlocks(bytes.data(), 0, kBlock));
    ASSERT_TRUE(file->WriteBlocks(bytes.data(), 3 * kBlock, kBlock));
    EXPECT_EQ(file->GetPresentBytes(), 2u * kBlock);
    // The range runs from byte 100 to 100 bytes into block 4. Block 0 gives its length less 100,
    // block 3 gives all of it, and the missing blocks 1, 2 and 4 give nothing.
    EXPECT_EQ(file->GetPresentLength(100, 4 * kBlock), (kBlock - 100) + kBlock + 0u);

    BlockRange run{};
    EXPECT_FALSE(file->GetRun(10, 4 * kBlock, &run));  // blocks 1-2 missing, range reaches block 4
    EXPECT_EQ(run.offset, static_cast<int64_t>(kBlock));
    EXPECT_EQ(run.length, static_cast<int64_t>(2 * kBlock));
    EXPECT_EQ(run.blockCount, 2);
    // Starting at block 4, blocks 4 and 5 are missing up to the end of the file. The requested
    // length goes far beyond that and is cut, leaving one full block plus 100 bytes.
    EXPECT_TRUE(file->GetRun(4 * kBlock, 10 * kBlock, &run));  // the last, short block
    EXPECT_EQ(run.length, static_cast<int64_t>(kBlock + 100));
    EXPECT_FALSE(file->GetRun(0, 10, &run));
    EXPECT_EQ(run.blockCount, 0);

    // The range covers bytes 10 to 3 * kBlock + 10. SkipPresent moves its start to block 1 and
    // keeps its end, and MeasureMissing then cuts the end back to block 3, which is present.
    // Called in this order they give the next stretch to fetch; both return false when nothing is
    // missing.
    ByteRange range{10, 3 * kBlock};
    EXPECT_TRUE(file->SkipPresent(&range));
    EXPECT_EQ(range.offset, static_cast<int64_t>(kBlock));
    EXPECT_EQ(range.length, static_cast<int64_t>(2 * kBlock + 10));
    EXPECT_TRUE(file->MeasureMissing(&range));
    EXPECT_EQ(range.length, static_cast<int64_t>(2 * kBlock));
    range = {3 * kBlock + 5, 100};
    EXPECT_FALSE(file->SkipPresent(&range));
    EXPECT_FALSE(file->MeasureMissing(&range));

    // The start is rounded down and the end up to block boundaries, so ten bytes inside block 1
    // become the whole block. At the end of the file the length is cut to what exists. An empty
    // range succeeds with a count of 0, replacing the 5 put there.
    BlockRange aligned{kBlock + 7, 10, 0};
    EXPECT_TRUE(file->AlignToBlocks(&aligned));
    EXPECT_EQ(aligned.offset, static_cast<int64_t>(kBlock));
    EXPECT_EQ(aligned.length, static_cast<int64_t>(kBlock));
    EXPECT_EQ(aligned.blockCount, 1);
    aligned = {4 * kBlock + 50, 10 * kBlock, 0};
    EXPECT_TRUE(file->AlignToBlocks(&aligned));
    EXPECT_EQ(aligned.length, static_cast<int64_t>(kBlock + 100));
    aligned = {10, 0, 5};
    EXPECT_TRUE(file->AlignToBlocks(&aligned));
    EXPECT_EQ(aligned.blockCount, 0);

    std::string out(kBlock, '\0');
    EXPECT_TRUE(file->Read(out.data(), 0, kBlock));
    EXPECT_EQ(out, bytes);
    // A read fails as a whole if it touches a missing block or leaves the file. The last of these
    // ends at 5 * kBlock + 110, ten bytes past the end.
    EXPECT_FALSE(file->Read(out.data(), kBlock, 10));
    EXPECT_FALSE(file->Read(out.data(), -1, 10));
    EXPECT_FALSE(file->Read(out.data(), 5 * kBlock + 90, 20));
    // Presence is kept per block, so clearing a single byte makes all of block 0 missing.
    EXPECT_TRUE(file->ClearPresence(10, 1));
    EXPECT_FALSE(file->IsRangePresent(0, 1));
}

TEST_F(PartialFileTest, BitmapFlushWaitsForTheIntervalAndCloseWritesTheRest) {
    const uint64_t size = 4 * kBlock;
    // Reads the bitmap byte straight from the disk, past the open file's own state. With four
    // blocks it sits right behind the data and reads 0xF when everything is there.
    auto bitmapOnDisk = [&] { return static_cast<uint8_t>(ReadRaw(m_path)[size]); };
    auto file = OpenSingle(size);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->WriteBlocks(Block(0, kBlock).data(), 0, kBlock));
    EXPECT_EQ(bitmapOnDisk(), 0);
    // One millisecond short of 28 seconds after opening, the second block still leaves the disk
    // untouched. The next millisecond makes the flush due, and the byte then shows all three
    // blocks, including the one just written.
    m_now += 27999;
    ASSERT_TRUE(file->WriteBlocks(Block(kBlock, kBlock).data(), kBlock, kBlock));
    EXPECT_EQ(bitmapOnDisk(), 0);
    m_now += 1;
    ASSERT_TRUE(file->WriteBlocks(Block(2 * kBlock, kBlock).data(), 2 * kBlock, kBlock));
    EXPECT_EQ(bitmapOnDisk(), 0x7);
    // Off the grid, the offset's low bits lengthen the interval.
    m_now += 28000 + 100;
    ASSERT_TRUE(file->WriteRange(Block(3 * kBlock, kBlock).data(), 3 * kBlock, 4000));
    EXPECT_EQ(bitmapOnDisk(), 0x7);
    // This piece completes block 3, and the clock is 28100 ms past the last flush, more than the
    // plain interval. It starts 4000 bytes into the block, though, so the flush is put off and the
    // byte stays at 0x7.
    ASSERT_TRUE(
        file->WriteRange(Block(3 * kBlock + 4000, kBlock - 4000).data(), 3 * kBlock + 4000, kBlock - 4000));
    EXPECT_EQ(bitmapOnDisk(), 0x7);
    // Closing does not wait for the interval. Without this the last block would be on disk but
    // marked missing, and would be fetched again.
    file->Close();
    EXPECT_EQ(bitmapOnDisk(), 0xF);
    file.reset();
    auto again = OpenSingle(size);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->IsFullyPresent());
}

TEST_F(PartialFileTest, OverlappingPartialWritesNeverMakeABlockWhole) {
    auto file = OpenSingle(2 * kBlock + 1000);
    ASSERT_TRUE(file);
    const std::string bytes = Block(0, 2 * kBlock + 1000);
    // Writing the same 10000 bytes twice adds up to 20000, more than a block, so a mere byte count
    // would call block 0 whole. What counts is the area covered, which after the third write ends
    // at 13000.
    ASSERT_TRUE(file->WriteRange(bytes.data(), 0, 10000));
    ASSERT_TRUE(file->WriteRange(bytes.data(), 0, 10000));
    ASSERT_TRUE(file->WriteRange(bytes.data() + 5000, 5000, 8000));
    EXPECT_FALSE(file->IsRangePresent(0, 1));
    // Fills the gap from 13000 to the end of block 0 and runs 10 bytes into block 1. The first
    // becomes present and the second does not.
    ASSERT_TRUE(file->WriteRange(bytes.data() + 13000, 13000, kBlock - 13000 + 10));
    EXPECT_TRUE(file->IsRangePresent(0, kBlock));
    EXPECT_FALSE(file->IsRangePresent(kBlock, 1));
    // The last, short block is whole at its own length; a piece is remembered across a reopen.
    ASSERT_TRUE(file->WriteRange(bytes.data() + 2 * kBlock, 2 * kBlock, 600));
    file.reset();
    file = OpenSingle(2 * kBlock + 1000);
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->WriteRange(bytes.data() + 2 * kBlock + 600, 2 * kBlock + 600, 400));
    EXPECT_TRUE(file->IsRangePresent(2 * kBlock, 1000));
    EXPECT_FALSE(file->WriteRange(bytes.data(), -5, 10));
    // Ends at 2 * kBlock + 1001, one byte past the end of the file, and is refused whole instead
    // of being cut.
    EXPECT_FALSE(file->WriteRange(bytes.data(), 2 * kBlock + 990, 11));
}

TEST_F(PartialFileTest, TenFailedOpensPauseOnScheduleAndReleaseTheLock) {
    std::filesystem::create_directories(m_path);  // a folder where the data file should be
    EXPECT_FALSE(OpenSingle(100));
    // The ten pauses add up to 55.6 seconds, noted here instead of waited for. One follows each
    // failed attempt, the last included.
    EXPECT_EQ(m_pauses, (std::vector<uint32_t>{100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000}));
    // A failed open must give the lock back; otherwise the next open of the same path would go
    // without one.
    EXPECT_FALSE(std::filesystem::exists(m_path + ".lock"));
    m_pauses.clear();
    EXPECT_FALSE(OpenSplit(100));
    EXPECT_EQ(m_pauses.size(), 10u);
    EXPECT_FALSE(std::filesystem::exists(m_path + ".lock"));
}

TEST_F(PartialFileTest, DiskFullDuringRebuildGivesUpAtOnce) {
    testing_support::FailingWrites fullDisk(testing_support::FailingWrites::WRITES_AND_SIZES);
    // The failure is armed around the open alone, so that neither the checks nor the removal of
    // the temporary folder is affected.
    fullDisk.Arm(1);
    auto file = OpenSingle(40000);
    fullDisk.Disarm();
    EXPECT_FALSE(file);
    // A full disk will not empty itself between tries, so this failure skips the schedule that
    // other failed opens go through.
    EXPECT_TRUE(m_pauses.empty());
    std::vector<std::pair<std::string, uint32_t>> texts;
    for (auto* e = File::GetThreadErrorState()->chain; e != nullptr; e = e->next)
        texts.emplace_back(e->text, e->flags);
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(
        texts[0],
        std::make_pair(std::string("Storage::PartialFile::RebuildHeader - Failed to write to disk"), 22u));
    EXPECT_EQ(texts[1],
              std::make_pair(std::string("Failed to create data archive - Insufficient disk space"), 22u));
    EXPECT_FALSE(std::filesystem::exists(m_path + ".lock"));
}

TEST_F(PartialFileTest, ASizeBeyondTheVolumeIsRefusedBeforeAnythingIsWritten) {
    const uint64_t huge = 100000000000000ull;  // 10^14 bytes: more than any test volume holds
    for (bool split : {false, true}) {
        std::filesystem::remove_all(m_temp / "sub");
        File::ClearThreadErrorState();
        m_pauses.clear();
        // The two calls return different pointer types, so each is turned into a bool. The file
        // object itself is gone at the end of the statement, before the lock file is looked for.
        const bool opened = split ? static_cast<bool>(OpenSplit(huge)) : static_cast<bool>(OpenSingle(huge));
        EXPECT_FALSE(opened) << split;
        EXPECT_TRUE(m_pauses.empty()) << split;  // the disk is full: no retries
        bool named = false;
        for (auto* e = File::GetThreadErrorState()->chain; e != nullptr; e = e->next)
            named =
                named || std::string(e->text) == "Failed to create data archive - Insufficient disk space";
        EXPECT_TRUE(named) << split;
        std::error_code error;
        // This overload reports a missing file through `error` instead of throwing. Both a missing
        // and an empty file are accepted, as neither takes up space.
        const auto size = std::filesystem::file_size(m_path, error);
        EXPECT_TRUE(error || size == 0) << split << " " << size;
        EXPECT_FALSE(std::filesystem::exists(m_path + ".lock")) << split;
    }
}

// --- other processes ---------------------------------------------------------------------------------

class Child {
public:
    // Starts the helper program with its input and output joined to this process by pipes. The
    // test can then wait for its output, end its input, or kill it at a chosen moment.
    explicit Child(std::vector<std::string> args) {
        const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
        const std::string program =
            std::string(bin ? bin : ".") + "/tests/streaming/partial/partial_writer/streaming_partial_writer";
        int out[2], in[2];
        EXPECT_EQ(::pipe(out), 0);
        EXPECT_EQ(::pipe(in), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        // The child must not keep the test's ends of the pipes. With the writing end of its own
        // input still open, it would never see that input end.
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        // The pointers refer to `program` and `args`, which must stay alive and unchanged until
        // posix_spawn returns. The null at the end marks the end of the list.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        // The test's copies of the child's ends are closed by now, so a read returns 0 once the
        // child has gone instead of waiting for ever.
        m_out = out[0];
        m_in = in[1];
        m_args = std::move(args);
    }
    ~Child() {
        // Kills and reaps the child before the pipes are closed, so a test that stops early leaves
        // no process behind.
        Kill();
        if (m_out >= 0) ::close(m_out);
        if (m_in >= 0) ::close(m_in);
    }
    // Reads `count` bytes of output; false when the child ended first.
    bool ReadBytes(size_t count, std::string* text = nullptr) {
        char buffer[256];
        while (count > 0) {
            // A pipe may deliver less than was asked for, hence the loop. The request is limited
            // to what is still wanted, so later output stays in the pipe for the next call.
            const ssize_t n = ::read(m_out, buffer, std::min(count, sizeof buffer));
            if (n <= 0) return false;
            if (text) text->append(buffer, static_cast<size_t>(n));
            count -= static_cast<size_t>(n);
        }
        return true;
    }
    void CloseInput() {
        ::close(m_in);
        // Marks the descriptor as closed, so the destructor does not close the same number again
        // after it may have been given to something else.
        m_in = -1;
    }
    // Waits at most `seconds` for the child to end; its exit status, or -1 when it is still running.
    int WaitFor(int seconds) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            // WNOHANG makes the call return at once while the child runs. After it has been
            // reaped, m_pid is reset so that a later Kill cannot hit another process that got the
            // same number. The result is the raw wait status, to be taken apart with WIFEXITED and
            // WEXITSTATUS.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return status;
            }
            std::this_thread::yield();
        }
        return -1;
    }
    // Blocks until the child ends, so it suits children known to be finishing. If the child was
    // reaped before, it returns 0 at once.
    int Wait() {
        int status = 0;
        if (m_pid > 0) ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }
    // SIGKILL cannot be caught, so the child gets no chance to flush its bitmap or remove its lock
    // file. The crash test depends on that.
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            Wait();
        }
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::vector<std::string> m_args;
};

TEST_F(PartialFileTest, AnotherProcessOwningTheLockKeepsBookkeepingToItself) {
    const uint64_t size = 3 * kBlock;
    {
        auto file = OpenSingle(size, 1);
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->WriteBlocks(Block(0, kBlock).data(), 0, kBlock));
    }
    const std::string before = ReadRaw(m_path);
    Child owner({"hold", m_path, std::to_string(size)});
    std::string ready;
    // The owner reports READY before the test opens the same path, so that the two do not race for
    // the lock.
    ASSERT_TRUE(owner.ReadBytes(6, &ready));
    ASSERT_EQ(ready, "READY\n");
    File::ClearThreadErrorState();
    {
        auto file = OpenSingle(size, 1);
        ASSERT_TRUE(file);
        // The open succeeds without the lock. Reads and block writes still work, but the
        // bookkeeping on disk is left to the process that holds it.
        EXPECT_TRUE(file->HasNoLock());
        const auto* newest = File::GetThreadErrorState()->chain;
        ASSERT_NE(newest, nullptr);
        EXPECT_EQ(std::string(newest->text),
                  "Veltrane::Storage::PartialFileBase::Locking::CreateLockFile - Fail to create lock: " +
                      m_path + ".lock");
        EXPECT_EQ(newest->code, 3);
        EXPECT_EQ(newest->flags, 2u);
        std::string out(kBlock, '\0');
        EXPECT_TRUE(file->Read(out.data(), 0, kBlock));
        EXPECT_EQ(out, Block(0, kBlock));
        ASSERT_TRUE(file->WriteBlocks(Block(kBlock, kBlock).data(), kBlock, kBlock));
        // Far more than the flush interval, so the next write would normally bring the bitmap up
        // to date. Together with the explicit Flush and the close, this tries three ways in which
        // the owner's bookkeeping could be overwritten.
        m_now += 100000;
        ASSERT_TRUE(file->WriteBlocks(Block(2 * kBlock, kBlock).data(), 2 * kBlock, kBlock));
        EXPECT_TRUE(file->Flush());
    }
    const std::string after = ReadRaw(m_path);
    // Only the part behind the data is compared, because the data itself did change: blocks 1 and
    // 2 were written.
    EXPECT_EQ(after.substr(size), before.substr(size));  // bitmap and trailer untouched
    EXPECT_TRUE(std::filesystem::exists(m_path + ".lock"));
    // The end of its input is the owner's signal to finish. The lock file outlived this process's
    // close and goes away when the owner ends.
    owner.CloseInput();
    EXPECT_EQ(owner.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(m_path + ".lock"));
}

TEST_F(PartialFileTest, AProgramThatExitsWithStreamingRunningStillEnds) {
    std::ofstream(m_temp / "m.mfil") << "file=a.bin\n\tsize=10\n";
    Child program({"stream-exit", m_temp / "m.mfil", m_temp.path().string()});
    // A wait with a limit, because a plain one would make the whole test run hang on the very
    // fault it looks for. A child still running after that is killed by the destructor.
    const int status = program.WaitFor(30);
    ASSERT_NE(status, -1) << "the exit hung";
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PartialFileTest, AKillAtAnyMomentLeavesOnlyGoodBlocksPresent) {
    const uint64_t size = 40 * kBlock + 777;
    // The fixed seed makes each run use the same series of write counts. The moment of the kill
    // still varies with the timing of the two processes.
    std::mt19937 random(20261219);
    for (int round = 0; round < 12; ++round) {
        const bool split = round % 2 == 1;
        m_path = m_temp / ("crash" + std::to_string(round) + ".bin");
        const auto seed = static_cast<uint32_t>(round + 1);
        {
            Child writer({"write", m_path, std::to_string(size), std::to_string(seed), split ? "1" : "0"});
            // Waits for 1 to 200 bytes of the writer's output, so the kill falls at a different
            // stage of its work in each round.
            const size_t writes = 1 + random() % 200;
            ASSERT_TRUE(writer.ReadBytes(writes)) << round;
            writer.Kill();
        }
        std::unique_ptr<PartialFileBase> file;
        if (split) {
            file = SplitPartialFile::Open(File::GetStackWithoutStreaming(), m_path, size, 1);
        } else {
            file = PartialFile::Open(File::GetStackWithoutStreaming(), m_path, size, 1);
        }
        ASSERT_TRUE(file) << round;
        EXPECT_FALSE(file->HasNoLock()) << "a dead owner's lock is free again";
        size_t present = 0;
        for (uint64_t block = 0; block < file->GetBlockCount(); ++block) {
            const uint64_t offset = block * kBlock;
            const uint64_t count = std::min<uint64_t>(kBlock, size - offset);
            // Asks about the block's real extent, which for the last one is 777 bytes. Missing
            // blocks are skipped: losing finished work in a crash is allowed, calling unfinished
            // work present is not.
            if (!file->IsRangePresent(static_cast<int64_t>(offset), static_cast<int64_t>(count))) continue;
            ++present;
            std::string out(count, '\0');
            ASSERT_TRUE(file->Read(out.data(), static_cast<int64_t>(offset), static_cast<int64_t>(count)));
            ASSERT_EQ(out, Block(offset, count, seed)) << "round " << round << " block " << block;
        }
        // Something must have survived, or the loop above would have compared nothing and the
        // round would prove nothing.
        EXPECT_GT(present, 0u) << round;
    }
}

}  // namespace
