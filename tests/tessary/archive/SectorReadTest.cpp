// Stored-file layout and the readers: sector tables, checksums, encipherment, caching, spans and bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "foundation/util/HeapArray.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/ErrorHandler.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/format/Crypt.h"

namespace tessary_test {
namespace {

// Reads stored files sector by sector and checks the bytes, the sector tables and the errors.
// MemoryArchive builds an archive and opens it over bytes that stay reachable, so a test can
// damage or mend them between calls, using offsets from the build layout. ReadRange then goes
// through the open file's handler, and a failure is recognised by the texts in the thread's error
// chain. The sector size here must match the shift that MemoryArchive sets, as the tests compute
// sector bounds from it.
constexpr uint32_t kSector = 1024;  // shift 1

// An archive held in memory so that tests can damage and mend its bytes while it is open.
class MemoryArchive {
public:
    explicit MemoryArchive(Build::ArchivePlan plan) {
        // Overrides whatever the plan says, so that kSector holds for each test.
        plan.sectorShift = 1;
        const std::vector<uint8_t> bytes = Build::BuildArchive(plan, &layout);
        EXPECT_TRUE(array.Resize(static_cast<uint32_t>(bytes.size())));
        std::memcpy(array.Data(), bytes.data(), bytes.size());
        EXPECT_TRUE(OpenMemoryFile("memory.tsr", &array, &container));
        EXPECT_TRUE(ZFileOpenArchiveFromFile(container, "memory.tsr", 0, 0, &handle));
    }
    ~MemoryArchive() {
        // The constructor only notes a failed open and goes on, so the handle can still be 0. This
        // body runs before the members are destroyed, so the container and array still exist while
        // the archive closes.
        if (handle != 0) (void)ZFileCloseArchive(handle);
    }
    // The caller must close the returned file before the archive goes away; it is null if the open
    // failed.
    HZFILERecord* Open(const char* name, uint32_t flags = 0) {
        HZFILERecord* file = nullptr;
        EXPECT_EQ(ZFileOpenFile(handle, name, flags, &file), ZFILE_OPENED_FROM_ARCHIVE) << name;
        return file;
    }
    uint8_t* At(uint64_t offset) { return array.Data() + offset; }

    Veltrane::Util::HeapArray array;
    HZFILERecord container;
    ArchiveHandle handle = 0;
    Build::BuildLayout layout;
};

std::vector<uint8_t> ReadRange(HZFILERecord* file, int64_t offset, uint32_t length, bool* ok) {
    std::vector<uint8_t> out(length);
    uint32_t done = length;
    *ok = file->Read(out.data(), offset, &done);
    // A failed read gives an empty vector, so leftover zeros are not mistaken for data.
    out.resize(*ok ? done : 0);
    return out;
}

System_Tessary::SectorReadHandler* Sector(HZFILERecord* file) {
    // The cast gives null when another kind of handler serves the file, so use it only on files
    // stored in sectors.
    return dynamic_cast<System_Tessary::SectorReadHandler*>((*file)->handler.get());
}

TEST(SectorLayout, SectorCountsAndTableSizes) {
    Build::ArchivePlan plan;
    // Both tables come to 12 bytes by different routes: one sector with checksums gives (1 + 2) *
    // 4, and two sectors without give (2 + 1) * 4. The single byte beyond 1024 is what makes the
    // second sector.
    plan.files = {File("one", Pattern(kSector), BLOCK_ZCOMP | BLOCK_SECTOR_CRC),
                  File("two", Pattern(kSector + 1), BLOCK_ZCOMP)};
    MemoryArchive m(plan);
    for (const auto& [name, sectors, firstEntry] :
         std::vector<std::tuple<const char*, uint32_t, uint32_t>>{{"one", 1u, 12u}, {"two", 2u, 12u}}) {
        HZFILERecord* file = m.Open(name);
        bool ok = false;
        // The read has to come before the table is inspected, because the table is loaded by the
        // first read and not by the open.
        const std::vector<uint8_t> bytes = ReadRange(file, 0, static_cast<uint32_t>(file->GetSize()), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(Sector(file)->SectorCount(), sectors);
        EXPECT_EQ(Sector(file)->Table()[0], firstEntry)
            << name;  // (N + 2) * 4 with checksums, (N + 1) * 4 without
        EXPECT_EQ(bytes, Pattern(file->GetSize()));
        EXPECT_TRUE(ZFileCloseFile(file));
    }
}

TEST(SectorLayout, CrossSectorCachedAlignedAndEndReads) {
    Build::ArchivePlan plan;
    // 5420 bytes: five whole sectors and a sixth of 300.
    const std::vector<uint8_t> data = Pattern(5 * kSector + 300, 8);
    plan.files = {File("f", data, BLOCK_ZCOMP | BLOCK_SECTOR_CRC)};
    MemoryArchive m(plan);
    HZFILERecord* file = m.Open("f");
    struct Read {
        int64_t offset;
        uint32_t length;
    };
    // The order matters as much as the shapes. The first read takes five bytes on each side of a
    // boundary, the next goes back to sector 0, and the last returns there after a read of the
    // whole file, so a stale cached sector would give wrong bytes.
    const Read reads[] = {{kSector - 5, 10},      {0, kSector},           {kSector, 2 * kSector},
                          {3, 3 * kSector},       {5 * kSector, 300},     {5 * kSector + 290, 10},
                          {5 * kSector + 299, 1}, {0, 5 * kSector + 300}, {100, 50}};
    for (const Read& r : reads) {
        bool ok = false;
        const std::vector<uint8_t> got = ReadRange(file, r.offset, r.length, &ok);
        ASSERT_TRUE(ok) << r.offset;
        EXPECT_EQ(got, std::vector<uint8_t>(data.begin() + r.offset, data.begin() + r.offset + r.length))
            << r.offset;
    }
    // Past the end: clamped to what is left.
    bool ok = false;
    // Offset 5415 leaves 5 of the 5420 bytes, and the read still succeeds.
    EXPECT_EQ(ReadRange(file, 5 * kSector + 295, 100, &ok).size(), 5u);
    EXPECT_TRUE(ZFileCloseFile(file));
}

TEST(SectorLayout, ReadBoundariesAndTexts) {
    Build::ArchivePlan plan;
    plan.files = {File("f", Pattern(100), BLOCK_ZCOMP)};
    MemoryArchive m(plan);
    HZFILERecord* file = m.Open("f");
    bool ok = false;
    // The end itself is a valid offset and gives zero bytes; one byte further, or a negative
    // offset, is an error.
    EXPECT_TRUE(ReadRange(file, 100, 10, &ok).empty());
    EXPECT_TRUE(ok);
    for (const int64_t offset : {101ll, -1ll}) {
        Veltrane::File::ClearThreadErrorState();
        ReadRange(file, offset, 1, &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(ChainHas(
            "System_Tessary::tessary_read - offset:" + std::to_string(offset) + " out of range (0, 100)",
            87));
    }
    EXPECT_TRUE(ZFileCloseFile(file));
}

TEST(SectorLayout, DamagedTablesFailAndALaterReadRetries) {
    Build::ArchivePlan plan;
    const std::vector<uint8_t> data = Pattern(3 * kSector, 2);
    plan.files = {File("f", data, BLOCK_ZCOMP)};
    MemoryArchive m(plan);
    // The table stands at the start of the stored file. Three sectors without checksums need four
    // entries: entry n is where sector n starts, and entry 3 is where the last one ends.
    const uint64_t table = m.layout.fileOffsets[0];
    const uint32_t entry1 = ReadU32(m.At(table + 4));
    const uint32_t entry3 = ReadU32(m.At(table + 12));
    struct Damage {
        const char* label;
        size_t word;
        uint32_t value;
    };
    // The bad values are worked out here, before the loop changes anything. The first makes sector
    // 0 zero bytes long; the last makes it 1025 bytes long, one more than a sector can hold.
    const Damage damage[] = {{"entry equal to its predecessor", 1, ReadU32(m.At(table))},
                             {"entry beyond the stored size", 3, entry3 + 100000},
                             {"stored sector longer than its output", 1, ReadU32(m.At(table)) + kSector + 1}};
    for (const Damage& d : damage) {
        const uint32_t saved = ReadU32(m.At(table + 4 * d.word));
        WriteU32(m.At(table + 4 * d.word), d.value);
        // Opening succeeds in spite of the damage; only the read looks at the table.
        HZFILERecord* file = m.Open("f");
        Veltrane::File::ClearThreadErrorState();
        bool ok = true;
        ReadRange(file, 0, 10, &ok);
        EXPECT_FALSE(ok) << d.label;
        EXPECT_TRUE(
            ChainHas("System_Tessary::SectorReadHandler::InitializeSectorTable - fail to validate", 104))
            << d.label;
        EXPECT_TRUE(ChainHas(
            "System_Tessary::SectorReadHandler::InitializeAndRead - fail to repair offset 0 amount 10", 87));
        WriteU32(m.At(table + 4 * d.word), saved);
        // The same open file now reads correctly, so a failed table load is not remembered.
        EXPECT_EQ(ReadRange(file, 0, 10, &ok), std::vector<uint8_t>(data.begin(), data.begin() + 10))
            << d.label;
        EXPECT_TRUE(ok);
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    (void)entry1;
}

TEST(SectorLayout, ChecksumsPlainSectorsAndZeroSums) {
    Build::ArchivePlan plan;
    std::vector<uint8_t> random(2 * kSector);
    uint32_t x = 99;
    // Noise does not shrink when packed, which gives sectors stored plainly in a file marked as
    // compressed. The fixed seed makes the same bytes on each run; the unsigned product may wrap,
    // and the high byte is taken because the low bits of such a generator repeat quickly.
    for (auto& b : random) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    Build::FilePlan zeros = File("zeros", std::vector<uint8_t>(kSector, 0), BLOCK_ZCOMP | BLOCK_SECTOR_CRC);
    zeros.methods.clear();  // stored plainly: Adler-32 from 0 of zeros is 0, stored as all ones
    plan.files = {File("random", random, BLOCK_ZCOMP | BLOCK_SECTOR_CRC), zeros,
                  File("packed", Pattern(2 * kSector, 4), BLOCK_ZCOMP | BLOCK_SECTOR_CRC)};
    MemoryArchive m(plan);
    for (const char* name : {"random", "zeros", "packed"}) {
        HZFILERecord* file = m.Open(name);
        bool ok = false;
        EXPECT_EQ(ReadRange(file, 0, static_cast<uint32_t>(file->GetSize()), &ok).size(), file->GetSize())
            << name;
        EXPECT_TRUE(ok) << name;
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    // A damaged byte of a compressed sector: transform error, read fails.
    const uint64_t table = m.layout.fileOffsets[2];
    // Entries count from the start of the table, so the damaged byte is the fourth of sector 1.
    const uint32_t sector1 = ReadU32(m.At(table + 4));
    m.At(table + sector1)[3] ^= 0x55;
    HZFILERecord* file = m.Open("packed");
    Veltrane::File::ClearThreadErrorState();
    bool ok = true;
    ReadRange(file, kSector, 10, &ok);
    EXPECT_FALSE(ok);
    // The sector, its stored and output lengths, then the entry's fields in order.
    const uint32_t sector2 = ReadU32(m.At(table + 8));
    // The entry's stored offset is printed relative to the archive's base, hence the subtraction.
    // The stored length of sector 1 is the distance between entries 1 and 2.
    const std::string transform = "System_Tessary::SectorReadHandler::ProcessSectors - transform error 1, " +
                                  std::to_string(sector2 - sector1) + " " + std::to_string(kSector) +
                                  " entry: " + std::to_string(table - m.layout.base) + " " +
                                  std::to_string(m.layout.storedSizes[2]) + " " +
                                  std::to_string(2 * kSector) + " " +
                                  std::to_string(BLOCK_EXISTS | BLOCK_ZCOMP | BLOCK_SECTOR_CRC) + " 0";
    EXPECT_TRUE(ChainHas(transform, 1006)) << transform;
    EXPECT_TRUE(ChainHas("fail to repair non-streamed file offset", 87));
    // Sector 0 is still good.
    const std::vector<uint8_t> packed = Pattern(2 * kSector, 4);
    // Read through the same open file, so the failure in sector 1 leaves sector 0 usable.
    EXPECT_EQ(ReadRange(file, 0, 10, &ok), std::vector<uint8_t>(packed.begin(), packed.begin() + 10));
    EXPECT_TRUE(ZFileCloseFile(file));
    // With the bad-sector recorder, the damaged sector is listed and the read goes on.
    file = m.Open("packed", ZFILE_OPEN_RECORD_BAD_SECTORS);
    // The caller's buffer holds other bytes before the read.
    std::vector<uint8_t> both(2 * kSector, 0xEE);
    uint32_t done = 2 * kSector;
    EXPECT_TRUE(file->Read(both.data(), 0, &done));
    // The good sector reads right, the bad one as zeros.
    ASSERT_EQ(done, 2 * kSector);
    EXPECT_TRUE(std::equal(both.begin(), both.begin() + kSector, packed.begin()));
    EXPECT_EQ(std::vector<uint8_t>(both.begin() + kSector, both.end()), std::vector<uint8_t>(kSector, 0));
    std::vector<uint32_t> bad;
    // The list belongs to the open file's error handler, so it is taken before the close.
    EXPECT_TRUE((*file)->errorHandler->TakeBadSectorList(&bad));
    EXPECT_EQ(bad, std::vector<uint32_t>{1});
    EXPECT_TRUE(ZFileCloseFile(file));
}

TEST(SectorLayout, EncipheredFilesAndTheKeyFormula) {
    Build::ArchivePlan plan;
    // 1023 bytes are 255 whole 32-bit words and 3 bytes over, which is the case the last check of
    // this test needs.
    std::vector<uint8_t> random(kSector - 1);
    uint32_t x = 5;
    for (auto& b : random) b = static_cast<uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    plan.files = {File("dir\\plain.bin", random, BLOCK_ZCOMP | 0x10000 | BLOCK_KEY_ADJUST),
                  File("text.txt", Pattern(4 * kSector, 6), BLOCK_ZCOMP | 0x10000 | BLOCK_SECTOR_CRC),
                  File("unit.bin", Pattern(3000, 7), BLOCK_ZCOMP | 0x10000 | BLOCK_SINGLE_UNIT)};
    MemoryArchive m(plan);
    // The key uses only the name after the last backslash. With the adjust flag the stored offset
    // is added first and the file size is then combined by exclusive or; swapping the two steps
    // gives other keys.
    FileBlockEntry entry{};
    entry.flags = BLOCK_KEY_ADJUST;
    entry.storedOffset = 0x1234;
    entry.fileSize = 0x99;
    EXPECT_EQ(System_Tessary::ComputeFileKey("a\\b\\name.bin", entry),
              (HashString("name.bin", HASH_FILE_KEY) + 0x1234u) ^ 0x99u);
    for (const auto& [name, data] :
         std::vector<std::pair<const char*, std::vector<uint8_t>>>{{"dir\\plain.bin", random},
                                                                   {"text.txt", Pattern(4 * kSector, 6)},
                                                                   {"unit.bin", Pattern(3000, 7)}}) {
        HZFILERecord* file = m.Open(name);
        bool ok = false;
        EXPECT_EQ(ReadRange(file, 0, static_cast<uint32_t>(data.size()), &ok), data) << name;
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    // The 1023-byte plain sector: its last 3 bytes are stored as they are.
    const uint64_t table = m.layout.fileOffsets[0];
    // One sector without checksums has two table entries, so its bytes begin 8 after the table's
    // start.
    const uint64_t sector0 = table + 8;
    // The cipher works on whole words: 255 * 4 = 1020 bytes are changed and the tail is not. The
    // next check makes sure the front really was enciphered.
    EXPECT_EQ(std::memcmp(m.At(sector0 + 1020), random.data() + 1020, 3), 0);
    EXPECT_NE(std::memcmp(m.At(sector0), random.data(), 16), 0);
}

TEST(SectorLayout, PhysicalSpans) {
    Build::ArchivePlan plan;
    plan.files = {File("f", Pattern(4 * kSector, 3), BLOCK_ZCOMP),
                  File("u", Pattern(3000, 1), BLOCK_ZCOMP | BLOCK_SINGLE_UNIT)};
    MemoryArchive m(plan);
    HZFILERecord* file = m.Open("f");
    const uint64_t stored = ZFileGetStoredSize(*file);
    const uint64_t table = m.layout.fileOffsets[0];
    // Both arguments are copies that the call overwrites, turning a range of file bytes into a
    // range of stored bytes.
    auto span = [&](HZFILERecord* f, int64_t offset, int64_t length) {
        EXPECT_TRUE(ZFileGetPhysicalSpan(*f, &offset, &length, 0));
        return std::pair<int64_t, int64_t>(offset, length);
    };
    // A range that starts at the file's end is no error: it maps to the stored end with length 0.
    EXPECT_EQ(span(file, 4 * kSector, 10), (std::pair<int64_t, int64_t>(static_cast<int64_t>(stored), 0)));
    // The whole file maps from 0, not from the first entry, so the span includes the sector table.
    EXPECT_EQ(span(file, 0, 4 * kSector), (std::pair<int64_t, int64_t>(0, static_cast<int64_t>(stored))));
    const int64_t e1 = ReadU32(m.At(table + 4)), e2 = ReadU32(m.At(table + 8)),
                  e4 = ReadU32(m.At(table + 16));
    // Ten bytes inside sector 1 need the whole stored sector, from entry 1 to entry 2.
    EXPECT_EQ(span(file, kSector + 3, 10), (std::pair<int64_t, int64_t>(e1, e2 - e1)));
    // The length is cut to the four existing sectors, so the span ends at entry 4.
    EXPECT_EQ(span(file, kSector, 100 * kSector), (std::pair<int64_t, int64_t>(e1, e4 - e1)));
    EXPECT_TRUE(ZFileCloseFile(file));
    HZFILERecord* unit = m.Open("u");
    // A single unit has no separately stored sectors, so even a small range needs all its stored
    // bytes.
    EXPECT_EQ(span(unit, 5, 10),
              (std::pair<int64_t, int64_t>(0, static_cast<int64_t>(ZFileGetStoredSize(*unit)))));
    EXPECT_TRUE(ZFileCloseFile(unit));
}

}  // namespace
}  // namespace tessary_test
