// The unbuffered layer, the IOAlignUnit cache and the write check, over a lower layer that records calls.
#include "tessary/io/BufferingLayers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/io/IOLayerTable.h"
#include "tessary/io/IOStack.h"
#include "tessary/io/OpenPaths.h"

namespace tessary_test {
namespace {

using namespace System_Tessary;
// The cache and write check tests build their offsets and expected log lines from this value, so
// they follow the layer's unit size.
constexpr uint32_t kUnit = kAlignUnitSize;

// The file below the layers under test: bytes in memory and a log of the calls that reach it.
struct Recorder {
    std::vector<uint8_t> bytes;
    // Entries read "R offset length", "W offset length" or "S size", in the order of arrival.
    // Open, close, flush, purge and size queries leave no entry.
    std::vector<std::string> calls;
    // While set, each non-empty write is stored with its first byte changed, as if the medium had
    // damaged it.
    bool corruptWrites = false;
};

// The pointer is borrowed from LayerOverRecorder, which sets it before the first operation and
// outlives every call.
Recorder* RecorderOf(IOStackOperation* op) {
    return static_cast<Recorder*>(op->file->patchState);
}

bool RecOpen(const IOLayerTable*, IOStackOperation*) {
    return true;
}
// The length is logged before it is replaced with the count delivered, so the log shows what the
// upper layer asked for. A read at or past the end succeeds with length 0.
bool RecRead(const IOLayerTable*, IOStackOperation* op) {
    Recorder* r = RecorderOf(op);
    r->calls.push_back("R " + std::to_string(op->offset) + " " + std::to_string(op->length));
    const auto at = static_cast<size_t>(op->offset);
    // The comparison with the size has to come first, as the unsigned subtraction would wrap for
    // an offset past the end.
    const size_t count = at >= r->bytes.size() ? 0 : std::min<size_t>(op->length, r->bytes.size() - at);
    if (count > 0) std::memcpy(op->data, r->bytes.data() + at, count);
    op->length = static_cast<uint32_t>(count);
    return true;
}
bool RecWrite(const IOLayerTable*, IOStackOperation* op) {
    Recorder* r = RecorderOf(op);
    r->calls.push_back("W " + std::to_string(op->offset) + " " + std::to_string(op->length));
    const auto at = static_cast<size_t>(op->offset);
    // A write past the end grows the vector, and the gap before it is filled with zeros.
    if (r->bytes.size() < at + op->length) r->bytes.resize(at + op->length);
    std::memcpy(r->bytes.data() + at, op->data, op->length);
    // Only the byte at the start of the write is flipped, so a test can still find the new data in
    // the bytes after it.
    if (r->corruptWrites && op->length > 0) r->bytes[at] ^= 0x5A;
    return true;
}
bool RecFlush(const IOLayerTable*, IOStackOperation*) {
    return true;
}
bool RecGetSize(const IOLayerTable*, IOStackOperation* op) {
    op->size = static_cast<int64_t>(RecorderOf(op)->bytes.size());
    return true;
}
bool RecSetSize(const IOLayerTable*, IOStackOperation* op) {
    Recorder* r = RecorderOf(op);
    r->calls.push_back("S " + std::to_string(op->size));
    r->bytes.resize(static_cast<size_t>(op->size));
    return true;
}

// The table is built once and shared; Push copies it, so no test changes it for another. RecOpen
// and RecFlush do nothing but succeed, which is why they also serve close and purge.
const IOLayerTable& RecorderLayer() {
    static const IOLayerTable table = [] {
        IOLayerTable t{};
        t.name = "Recorder";
        t.ownSlots[IO_OPEN] = RecOpen;
        t.ownSlots[IO_CLOSE] = RecOpen;
        t.ownSlots[IO_READ] = RecRead;
        t.ownSlots[IO_WRITE] = RecWrite;
        t.ownSlots[IO_FLUSH] = RecFlush;
        t.ownSlots[IO_GET_SIZE] = RecGetSize;
        t.ownSlots[IO_SET_SIZE] = RecSetSize;
        t.ownSlots[IO_PURGE] = RecFlush;
        return t;
    }();
    return table;
}

// One layer over the recorder, opened; every operation goes through the layer's chain.
class LayerOverRecorder {
public:
    // The recorder goes in first to become the bottom of the chain. Its bytes and patchState must
    // be in place before the open is dispatched, since a layer may already ask for the size while
    // opening.
    explicit LayerOverRecorder(const IOLayerTable& layer, std::vector<uint8_t> initial = {}) {
        m_recorder.bytes = std::move(initial);
        Push(RecorderLayer());
        Push(layer);
        m_file.patchState = &m_recorder;
        IOStackOperation op = Op(IO_OPEN);
        m_opened = Dispatch(top(), &op);
    }
    // Closing here lets a layer finish its pending work while the recorder and the tables still
    // exist. The result is dropped, so a test that cares about it calls Close itself.
    ~LayerOverRecorder() {
        if (m_opened) (void)Close();
    }

    bool opened() const { return m_opened; }
    Recorder& recorder() { return m_recorder; }
    const IOLayerTable* top() const { return m_tables.back().get(); }

    bool Write(const uint8_t* data, uint32_t length, int64_t offset) {
        IOStackOperation op = Op(IO_WRITE);
        // The operation uses one data pointer for reads and writes, so the const has to be cast
        // away here.
        op.data = const_cast<uint8_t*>(data);
        op.offset = offset;
        op.length = length;
        return Dispatch(top(), &op);
    }
    bool Write(const std::vector<uint8_t>& data, int64_t offset) {
        return Write(data.data(), static_cast<uint32_t>(data.size()), offset);
    }
    bool Read(std::vector<uint8_t>* out, int64_t offset, uint32_t length) {
        // The filler 0xEE exposes bytes that a layer reports as read but never wrote.
        out->assign(length, 0xEE);
        IOStackOperation op = Op(IO_READ);
        op.data = out->data();
        op.offset = offset;
        op.length = length;
        const bool ok = Dispatch(top(), &op);
        // The layer returns the count it delivered in op.length, and the vector is cut to it; a
        // short read therefore shows as a short vector.
        out->resize(op.length);
        return ok;
    }
    bool Simple(uint32_t operation, int64_t size = 0) {
        IOStackOperation op = Op(operation);
        op.size = size;
        const bool ok = Dispatch(top(), &op);
        // A size query answers through op.size, which is kept here for GetSize.
        m_lastSize = op.size;
        return ok;
    }
    int64_t GetSize() {
        EXPECT_TRUE(Simple(IO_GET_SIZE));
        return m_lastSize;
    }
    bool Close() {
        // The flag is cleared before the dispatch, so the destructor does not close a second time
        // even if this close fails.
        m_opened = false;
        return Simple(IO_CLOSE);
    }
    // Reads are left out because a cache may fetch a unit before changing it, and the tests are
    // about what gets written and when.
    std::vector<std::string> Writes() const {
        std::vector<std::string> writes;
        for (const std::string& call : m_recorder.calls) {
            if (call[0] == 'W') writes.push_back(call);
        }
        return writes;
    }

private:
    IOStackOperation Op(uint32_t operation) {
        IOStackOperation op{};
        op.operation = operation;
        op.file = &m_file;
        return op;
    }
    // Each layer gets its own copy of the table, linked to the one below. The copies live behind
    // unique_ptr, so the next and owner pointers stay valid when the vector grows.
    void Push(const IOLayerTable& layer) {
        auto table = std::make_unique<IOLayerTable>(layer);
        const IOLayerTable* below = m_tables.empty() ? nullptr : m_tables.back().get();
        table->next = below;
        for (uint32_t s = 0; s < IO_SLOT_COUNT; ++s) {
            const bool own = table->ownSlots[s] != nullptr;
            // A slot the layer does not fill takes the function already resolved below, so
            // dispatching at the top reaches the nearest layer that handles the operation.
            table->slots[s] = own ? table->ownSlots[s] : (below ? below->slots[s] : nullptr);
            // The owner is recorded next to the function, so that an inherited function can still
            // be matched with the table it came from and not the one it was called through.
            table->owners[s] = own ? table.get() : (below ? below->owners[s] : nullptr);
        }
        m_tables.push_back(std::move(table));
    }

    Recorder m_recorder;
    IOFileObject m_file;
    std::vector<std::unique_ptr<IOLayerTable>> m_tables;
    bool m_opened = false;
    int64_t m_lastSize = 0;
};

std::vector<uint8_t> Filled(size_t size, uint8_t value) {
    return std::vector<uint8_t>(size, value);
}

// The size is 1000: starting at 1001 is an error, starting at exactly 1000 is a successful empty
// read, and 100 bytes from 990 are cut to the 10 that exist.
TEST(AlignUnit, ReadsPastTheLogicalSizeFailWithTheRangeError) {
    const std::vector<uint8_t> bytes = Pattern(1000);
    LayerOverRecorder file(GetAlignUnitLayer(), bytes);
    ASSERT_TRUE(file.opened());
    std::vector<uint8_t> out;
    // The error state belongs to the thread, so entries from earlier work could otherwise satisfy
    // the check below.
    Veltrane::File::ClearThreadErrorState();
    EXPECT_FALSE(file.Read(&out, 1001, 10));
    EXPECT_TRUE(ChainHas("IOAlignUnit::Read - Range Error", 10));
    EXPECT_TRUE(file.Read(&out, 1000, 10));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(file.Read(&out, 990, 100));
    EXPECT_EQ(out, std::vector<uint8_t>(bytes.begin() + 990, bytes.end()));
}

TEST(AlignUnit, SmallWritesAreCachedAndReadBackBeforeAndAfterTheFlush) {
    LayerOverRecorder file(GetAlignUnitLayer());
    const std::vector<uint8_t> data = Pattern(10, 7);
    ASSERT_TRUE(file.Write(data, 5));
    // Nothing has gone down yet, but the logical size must already count the cached bytes: 5 + 10
    // = 15.
    EXPECT_TRUE(file.Writes().empty());
    EXPECT_EQ(file.GetSize(), 15);
    std::vector<uint8_t> expected(5, 0);
    expected.insert(expected.end(), data.begin(), data.end());
    std::vector<uint8_t> out;
    ASSERT_TRUE(file.Read(&out, 0, 15));  // runs to the logical size: served fresh, not from below
    EXPECT_EQ(out, expected);
    ASSERT_TRUE(file.Simple(IO_FLUSH));
    // The flush writes up to the logical size and no further, so the file below has 15 bytes and
    // not a whole unit. The gap in bytes 0-4 is zero.
    EXPECT_EQ(file.recorder().bytes, expected);
    ASSERT_TRUE(file.Read(&out, 3, 12));
    EXPECT_EQ(out, std::vector<uint8_t>(expected.begin() + 3, expected.end()));
}

// The cached unit still holds 0xAB in bytes 50-99 after the shrink. Unless they are cleared,
// growing back to 100 would bring the old data to light again, whether the unit was dirty or
// already flushed.
TEST(AlignUnit, ShrinkingIntoACachedUnitThenGrowingReadsZerosAfterTheCut) {
    for (const bool flushedFirst : {false, true}) {
        LayerOverRecorder file(GetAlignUnitLayer());
        ASSERT_TRUE(file.Write(Filled(100, 0xAB), 0));
        if (flushedFirst) {
            ASSERT_TRUE(file.Simple(IO_FLUSH));
        }
        ASSERT_TRUE(file.Simple(IO_SET_SIZE, 50));
        ASSERT_TRUE(file.Simple(IO_SET_SIZE, 100));
        std::vector<uint8_t> expected = Filled(50, 0xAB);
        expected.resize(100, 0);
        std::vector<uint8_t> out;
        // This read stops at 90, short of the logical size, while the next one runs right up to
        // it. Both ways of serving a read must show the zeros.
        ASSERT_TRUE(file.Read(&out, 10, 80));
        EXPECT_EQ(out, std::vector<uint8_t>(expected.begin() + 10, expected.begin() + 90)) << flushedFirst;
        ASSERT_TRUE(file.Read(&out, 0, 100));
        EXPECT_EQ(out, expected) << flushedFirst;
    }
}

TEST(AlignUnit, TheSeventeenthUnitEvictsTheLeastRecentAndFlushWritesInOffsetOrder) {
    LayerOverRecorder file(GetAlignUnitLayer());
    // Touch units 16 down to 1, then unit 0 again: unit 16 is then the least recent.
    for (int unit = 16; unit >= 1; --unit) ASSERT_TRUE(file.Write({1}, int64_t{unit} * kUnit + 1));
    // Sixteen units fit in the cache, so nothing is written until unit 0 arrives as the
    // seventeenth.
    EXPECT_TRUE(file.Writes().empty());
    ASSERT_TRUE(file.Write({2}, 1));
    const std::vector<std::string> evicted = file.Writes();
    ASSERT_EQ(evicted.size(), 1u);
    // The only byte written in unit 16 is at its offset 1, so the file ends 2 bytes into that unit
    // and the eviction writes 2 bytes, not a whole unit.
    EXPECT_EQ(evicted[0], "W " + std::to_string(16ull * kUnit) + " 2");
    ASSERT_TRUE(file.Simple(IO_FLUSH));
    std::vector<std::string> expected = evicted;
    // The units were touched from high to low but must be written from low to high. All of them
    // lie below the logical end, so each goes down whole.
    for (uint64_t unit = 0; unit <= 15; ++unit) {
        expected.push_back("W " + std::to_string(unit * kUnit) + " " + std::to_string(kUnit));
    }
    EXPECT_EQ(file.Writes(), expected);
    EXPECT_EQ(file.recorder().bytes.size(), 16ull * kUnit + 2);
}

TEST(AlignUnit, WholeUnitsBypassTheCacheAndDropStaleCopies) {
    LayerOverRecorder file(GetAlignUnitLayer());
    ASSERT_TRUE(file.Write({9}, 3));  // unit 0 cached, dirty
    const std::vector<uint8_t> whole = Pattern(2 * kUnit, 5);
    ASSERT_TRUE(file.Write(whole, 0));
    // Both units go down as one call, and the dirty copy of unit 0 is dropped without a write of
    // its own.
    EXPECT_EQ(file.Writes(), std::vector<std::string>{"W 0 " + std::to_string(2 * kUnit)});
    // Closing would write back any unit that is still dirty, so only after it can the bytes prove
    // that the old copy is gone.
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(file.recorder().bytes, whole);  // the stale cached byte was not written back over it
}

TEST(WriteCheck, WritesMustStartOnUnitsAndBeWholeInsideTheFile) {
    // The file is three units long. A write must start on a unit boundary, and its length may be
    // uneven only if it reaches the end of the file or passes it.
    struct Case {
        const char* what;
        int64_t offset;
        uint32_t length;
        bool ok;
    } cases[] = {
        {"half a unit in the middle", kUnit, kUnit / 2, false},
        {"a whole unit in the middle", kUnit, kUnit, true},
        {"not on a unit boundary", 100, kUnit, false},
        {"half a unit at the end", 3 * int64_t{kUnit}, kUnit / 2, true},
        {"ending past the end", 2 * int64_t{kUnit}, kUnit + 10, true},
    };
    for (const Case& c : cases) {
        LayerOverRecorder file(GetWriteCheckLayer(), Pattern(3 * kUnit, 2));
        ASSERT_TRUE(file.opened());
        EXPECT_EQ(file.Write(Pattern(c.length, 9), c.offset), c.ok) << c.what;
        if (c.ok) {
            // A write inside the file leaves the size at three units; one from unit 2 with a unit
            // and 10 bytes moves the end to three units and 10 bytes.
            EXPECT_EQ(file.GetSize(), std::max<int64_t>(3 * int64_t{kUnit}, c.offset + c.length)) << c.what;
        }
    }
}

TEST(WriteCheck, AReadBackThatDiffersFailsTheWriteAndLeavesTheBytes) {
    LayerOverRecorder file(GetWriteCheckLayer(), Pattern(kUnit, 2));
    file.recorder().corruptWrites = true;
    const std::vector<uint8_t> data = Pattern(kUnit, 4);
    EXPECT_FALSE(file.Write(data, 0));
    // Byte 0 is the one the recorder damaged, so byte 1 is checked: it holds the new data, which
    // shows that a failed check does not restore the old content.
    EXPECT_EQ(file.recorder().bytes[1], data[1]);
    file.recorder().corruptWrites = false;
    // The same write now succeeds, so one failed check does not block later writes.
    EXPECT_TRUE(file.Write(data, 0));
}

TEST(Unbuffered, AlignedRequestsPassThroughUnchanged) {
    LayerOverRecorder file(GetUnbufferedLayer());
    // The address, offset and length are all multiples of 65536, so the layer has no need of a
    // buffer of its own. Memory from aligned_alloc must go back through std::free, hence the
    // deleter.
    std::unique_ptr<uint8_t, decltype(&std::free)> block(
        static_cast<uint8_t*>(std::aligned_alloc(65536, 131072)), &std::free);
    std::memset(block.get(), 7, 131072);
    ASSERT_TRUE(file.Write(block.get(), 131072, 65536));
    // A single write with the same numbers also shows that nothing was read beforehand.
    EXPECT_EQ(file.recorder().calls, std::vector<std::string>{"W 65536 131072"});
    EXPECT_EQ(file.GetSize(), 196608);
}

// Ten bytes at 70000 cannot go down alone, so the layer has to read the aligned area around them,
// change the ten and write it back. Comparing the whole file catches any neighbour that was lost.
TEST(Unbuffered, UnalignedWritesLeaveTheBytesAroundThemAlone) {
    const std::vector<uint8_t> before = Pattern(200000, 3);
    LayerOverRecorder file(GetUnbufferedLayer(), before);
    const std::vector<uint8_t> data = Pattern(10, 8);
    ASSERT_TRUE(file.Write(data, 70000));
    std::vector<uint8_t> expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 70000);
    EXPECT_EQ(file.recorder().bytes, expected);
    std::vector<uint8_t> out;
    ASSERT_TRUE(file.Read(&out, 65530, 20));  // across a window boundary
    EXPECT_EQ(out, std::vector<uint8_t>(expected.begin() + 65530, expected.begin() + 65550));
    ASSERT_TRUE(file.Read(&out, 199990, 100));  // past the end: what is there
    EXPECT_EQ(out, std::vector<uint8_t>(expected.end() - 10, expected.end()));
}

TEST(Unbuffered, SizesAreLogicalAndRoundedBelow) {
    LayerOverRecorder file(GetUnbufferedLayer());
    // 1 << 32 is the first size that does not fit in 32 bits, and the layer refuses it.
    EXPECT_FALSE(file.Simple(IO_SET_SIZE, int64_t{1} << 32));
    ASSERT_TRUE(file.Simple(IO_SET_SIZE, 100));
    EXPECT_EQ(file.GetSize(), 100);
    // The caller sees 100, while the layer below was asked for one full alignment step. GetSize
    // leaves no log entry, so the last call is still the size change.
    EXPECT_EQ(file.recorder().calls.back(), "S " + std::to_string(kUnbufferedDefaultAlignment));
}

// This test runs on a real file, as the padding and its removal can be seen there from outside the
// stack.
TEST(Unbuffered, AHundredByteFileOnDiskIsTrimmedAtClose) {
    testing_support::TempDir dir;
    const std::string path = dir / "unbuffered.bin";
    IOStackOperation op{};
    op.operation = IO_OPEN;
    op.name = path.c_str();
    op.flags = Veltrane::File::OPEN_READ | Veltrane::File::OPEN_WRITE | Veltrane::File::OPEN_SHARE_READ;
    HZFILERecord record;
    ASSERT_TRUE(OpenFileObject(IO_LAYER_OS_FILE | IO_LAYER_UNBUFFERED, op, &record));
    const std::vector<uint8_t> data = Pattern(100, 6);
    // The length is passed by pointer because it goes in as the request and can come back as the
    // count.
    uint32_t length = 100;
    ASSERT_TRUE(record.Write(data.data(), 0, &length));
    EXPECT_GT(std::filesystem::file_size(path), 100u);  // the whole aligned window went down
    EXPECT_EQ(record.GetSize(), 100u);
    // Reset closes the file, and the padding is cut off only then, so the size on disk must be
    // read after it.
    record.Reset();
    EXPECT_EQ(std::filesystem::file_size(path), 100u);
}

}  // namespace
}  // namespace tessary_test
