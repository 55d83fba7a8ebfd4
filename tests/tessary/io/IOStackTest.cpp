// Stack composition and dispatch, the registry, the memory, lock and OS layers, and the open record.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <stdexcept>
#include <thread>

#include "foundation/util/HeapArray.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/archive/ArchivedFile.h"
#include "tessary/io/IOLayers.h"
#include "tessary/io/IOStack.h"
#include "tessary/io/OpenPaths.h"

namespace tessary_test {
namespace {

using namespace System_Tessary;

// Checks which layers a mask selects and in what order, how Dispatch runs an operation through
// them, and how the memory, lock and disk layers behave behind an open record. The helper here
// asks the registry for the stack of a mask and follows the next links, so its names read from the
// top layer down. The lock test links its tables by hand instead, so that a counting probe sits
// directly under the lock.
std::vector<std::string> Chain(uint32_t mask) {
    std::vector<std::string> names;
    for (const IOLayerTable* t = IOStackManager::GetStack(mask); t != nullptr; t = t->next)
        names.push_back(t->name);
    return names;
}

TEST(IOStack, CompositionOrder) {
    // Bit order is not stacking order. BaseOffset appears without being asked for unless 0x8000 is
    // set, and it sits under ArchivedFile but above OSFile. Mask 0x7 sets three low bits and still
    // yields one file source, ArchivedFile, so 0x2 wins over 0x1 and 0x4.
    const std::vector<std::pair<uint32_t, std::vector<std::string>>> cases = {
        {0x2, {"ArchivedFile", "BaseOffset", "Bottom"}},
        {0x8002, {"ArchivedFile", "Bottom"}},
        {0x4000, {"MD5VerifyData", "BaseOffset", "Bottom"}},
        {0x1C1, {"IOAlignUnit", "WriteCheck", "Unbuffered", "BaseOffset", "OSFile", "Bottom"}},
        {0x12, {"Lock", "ArchivedFile", "BaseOffset", "Bottom"}},
        {0x20A, {"Metadata", "WholeFileVerify", "ArchivedFile", "BaseOffset", "Bottom"}},
        {0x7, {"ArchivedFile", "BaseOffset", "Bottom"}},
    };
    for (const auto& [mask, names] : cases) EXPECT_EQ(Chain(mask), names) << std::hex << mask;
}

TEST(IOStack, DispatchSkipsLayersWithoutTheSlotAndEndsAtTheBottom) {
    // This mask names no file source, so the result depends on the operation: the read and the
    // flush fail, while the physical span request is still answered. One operation record serves
    // the three calls, with just its code changed.
    const IOLayerTable* stack = IOStackManager::GetStack(0x4000);
    IOFileObject file;
    IOStackOperation op{};
    op.file = &file;
    op.operation = IO_READ;
    EXPECT_FALSE(Dispatch(stack, &op));
    op.operation = IO_GET_PHYSICAL_SPAN;
    EXPECT_TRUE(Dispatch(stack, &op));
    op.operation = IO_FLUSH;
    EXPECT_FALSE(Dispatch(stack, &op));
}

TEST(IOStack, RegistryAnswersOneStackPerMaskUnderConcurrency) {
    std::vector<std::thread> threads;
    // Sized before the threads start and never resized, so each thread writes its own element and
    // needs no lock. The joins come before the elements are read.
    std::vector<const IOLayerTable*> seen(8, nullptr);
    for (size_t t = 0; t < seen.size(); ++t) {
        // The index is captured by value because the loop variable changes while the threads run.
        threads.emplace_back([&seen, t] { seen[t] = IOStackManager::GetStack(0x8111); });
    }
    for (auto& thread : threads) thread.join();
    for (const IOLayerTable* table : seen) EXPECT_EQ(table, seen[0]);
    // A later call must return the same table too, so callers may compare stacks by pointer.
    EXPECT_EQ(IOStackManager::GetStack(0x8111), seen[0]);
}

TEST(IOStack, EmptyRecordSemantics) {
    HZFILERecord empty;
    uint32_t length = 4;
    char buffer[4];
    EXPECT_FALSE(empty.Read(buffer, 0, &length));
    // An empty record has nothing to flush, which counts as success, while reads, resizes and span
    // queries fail. Its size is the all-ones 64-bit value, not 0, so it can't be mistaken for an
    // empty file.
    EXPECT_TRUE(empty.Flush());
    EXPECT_EQ(empty.GetSize(), ~0ull);
    EXPECT_FALSE(empty.SetSize(10));
    int64_t offset = 0, span = 0;
    EXPECT_FALSE(empty.GetPhysicalSpan(&offset, &span, 0));
}

TEST(MemoryLayer, OwnedAndCallerArrays) {
    HZFILERecord owned;
    // With no array passed, the layer supplies its own buffer, which starts at 32768 bytes.
    ASSERT_TRUE(OpenMemoryFile("mem", nullptr, &owned));
    EXPECT_EQ(owned.GetSize(), 32768u);
    char data[8] = "abcdefg";
    uint32_t length = 8;
    // The write begins 3 bytes before the end and runs past it: 32765 + 8 = 32773, and the size
    // grows to exactly that. The later read asks for 16 bytes from the same place, gets the 8 that
    // exist and reports them through length.
    ASSERT_TRUE(owned.Write(data, 32765, &length));
    EXPECT_EQ(owned.GetSize(), 32773u);
    char back[16] = {};
    length = 16;
    ASSERT_TRUE(owned.Read(back, 32765, &length));
    EXPECT_EQ(length, 8u);
    EXPECT_STREQ(back, "abcdefg");
    length = 1;
    // One byte at offset 2^32 - 1 would make the size 2^32, which is already too large. The read
    // and the resize below are refused at that same limit.
    EXPECT_FALSE(owned.Write(data, static_cast<int64_t>((1ull << 32) - 1), &length));
    length = 1;
    EXPECT_FALSE(owned.Read(back, static_cast<int64_t>(1ull << 32), &length));
    EXPECT_FALSE(owned.SetSize(static_cast<int64_t>(1ull << 32)));

    // The array must outlive the record that borrows it. The inner scope ends the record first, so
    // the checks after it see what closing left behind.
    Veltrane::Util::HeapArray array(4);
    std::memcpy(array.Data(), "wxyz", 4);
    {
        HZFILERecord callers;
        ASSERT_TRUE(OpenMemoryFile("caller", &array, &callers));
        length = 4;
        ASSERT_TRUE(callers.Read(back, 0, &length));
        EXPECT_EQ(std::string(back, 4), "wxyz");
    }
    EXPECT_EQ(array.Size(), 4u);  // not freed by Close
    EXPECT_EQ(std::string(reinterpret_cast<char*>(array.Data()), 4), "wxyz");
}

// A layer under the lock that counts concurrent entries, and throws on request.
std::atomic<int> g_inside{0};
// The highest number of threads seen inside the probe at once.
std::atomic<int> g_maxInside{0};
std::atomic<bool> g_throw{false};
bool ProbeRead(const IOLayerTable*, IOStackOperation*) {
    // Records the new count as the maximum if it is higher. A failed exchange reloads seen, so the
    // loop ends once this thread has stored its value or another has stored one at least as high.
    const int now = ++g_inside;
    int seen = g_maxInside.load();
    while (now > seen && !g_maxInside.compare_exchange_weak(seen, now)) {
    }
    // Gives other threads a chance to enter while this one is still counted, so a missing lock
    // would show up as a count above 1.
    std::this_thread::yield();
    // Leaves the count before the throw, so a failing read does not stay counted as inside.
    --g_inside;
    if (g_throw) throw std::runtime_error("lower layer");
    return true;
}
// Answers the open itself, so the tables under the probe don't see it.
bool ProbeOpen(const IOLayerTable*, IOStackOperation*) {
    return true;
}

TEST(LockLayer, SerialisesAndUnlocksWhenALowerLayerThrows) {
    IOLayerTable probe{};
    probe.mask = IO_LAYER_MEMORY_FILE;
    probe.name = "Probe";
    probe.ownSlots[IO_OPEN] = ProbeOpen;
    probe.ownSlots[IO_READ] = ProbeRead;
    IOLayerTable* stack = ComposeIOStack(GetLayerTemplate(0), IO_LAYER_NO_BASE_OFFSET);
    // Build probe + lock by hand over the bottom.
    IOLayerTable* withProbe = new IOLayerTable(probe);
    withProbe->next = stack;
    // A table needs a handler and an owner for every slot, its own or the one inherited from
    // below. The probe's read is owned by the probe table, while a slot it lacks keeps the lower
    // handler together with that handler's own table.
    for (uint32_t s = 0; s < IO_SLOT_COUNT; ++s) {
        withProbe->slots[s] = probe.ownSlots[s] ? probe.ownSlots[s] : stack->slots[s];
        withProbe->owners[s] = probe.ownSlots[s] ? withProbe : stack->owners[s];
    }
    IOLayerTable* top = new IOLayerTable(Veltrane::Tessary::GetLockLayer());
    top->next = withProbe;
    // This has to follow the loop above, because the lock table inherits from the finished slots
    // of the probe table.
    for (uint32_t s = 0; s < IO_SLOT_COUNT; ++s) {
        top->slots[s] = top->ownSlots[s] ? top->ownSlots[s] : withProbe->slots[s];
        top->owners[s] = top->ownSlots[s] ? top : withProbe->owners[s];
    }
    IOFileObject file;
    file.stack = top;
    IOStackOperation open{};
    open.operation = IO_OPEN;
    open.file = &file;
    // The open runs once on this thread, before any reader starts.
    ASSERT_TRUE(Dispatch(top, &open));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The threads share the file, which holds the lock, but build their own operation records.
        // The joins keep the captured locals alive long enough.
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                IOStackOperation op{};
                op.operation = IO_READ;
                op.file = &file;
                (void)Dispatch(top, &op);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Exactly 1 shows both that no two reads overlapped and that the reads did reach the probe; 0
    // would mean they never got there.
    EXPECT_EQ(g_maxInside.load(), 1);
    g_throw = true;
    IOStackOperation op{};
    op.operation = IO_READ;
    op.file = &file;
    // The lock layer must let the exception through unchanged and still release the lock on the
    // way out.
    EXPECT_THROW((void)Dispatch(top, &op), std::runtime_error);
    g_throw = false;
    EXPECT_TRUE(file.lockState->try_lock());
    file.lockState->unlock();
    FreeIOStack(top);
}

TEST(OSLayer, SecondNameWinsAndSizeIsTakenAtOpen) {
    testing_support::TempDir dir;
    ASSERT_TRUE(Build::WriteFileBytes(dir / "real.bin", Bytes("0123456789")));
    HZFILERecord file;
    const std::string real = dir / "real.bin";
    // Only real.bin exists. The second name is the one opened on disk, while the first is kept as
    // the name the record reports.
    ASSERT_TRUE(OpenDiskFile((dir / "named.bin").c_str(), 0, real.c_str(), &file));
    EXPECT_EQ(file.GetSize(), 10u);
    EXPECT_STREQ(ZFileGetFileName(file), (dir / "named.bin").c_str());
    EXPECT_EQ(DiskFlagsToOpenFlags(9), 0x1005u);
    EXPECT_EQ(DiskFlagsToMask(9), 0x1u);
    EXPECT_EQ(DiskFlagsToOpenFlags(13 | 0x8000), 0x20Fu);
    HZFILERecord missing;
    // Without a second name the first one is opened. A failed open leaves the record empty.
    EXPECT_FALSE(OpenDiskFile((dir / "missing").c_str(), 0, nullptr, &missing));
    EXPECT_FALSE(missing);
}

TEST(OpenPaths, ArchivedFileMasks) {
    TsrArchive archive;
    FileBlockEntry entry{};
    entry.flags = BLOCK_EXISTS | BLOCK_ZCOMP;
    // The masks build up from 0x2, the archived file alone: open flag 0x20 adds the lock bit 0x10,
    // and entry flag 0x100000 adds the metadata bit 0x200.
    EXPECT_EQ(ArchivedFileMask(&archive, entry, 0), 0x2u);
    EXPECT_EQ(ArchivedFileMask(&archive, entry, 0x20), 0x12u);
    entry.flags |= 0x100000;
    EXPECT_EQ(ArchivedFileMask(&archive, entry, 0x20), 0x212u);
    entry.checkFlag = 1;
    // The check flag adds whole-file verification, bit 0x8, while this mode is on, and open flag
    // 0x400 takes it away again. The configuration is shared, so the mode is put back at the end
    // or later tests would run with it.
    GetTessaryConfig().verificationMode = 1;
    EXPECT_EQ(ArchivedFileMask(&archive, entry, 0), 0x20Au);
    EXPECT_EQ(ArchivedFileMask(&archive, entry, 0x400), 0x202u);
    GetTessaryConfig().verificationMode = 0;
}

}  // namespace
}  // namespace tessary_test
