// Stored forms: headers of every version, derivations, bit packing, HET and BET, cipher, hashes, attributes.
#include <gtest/gtest.h>

#include <cstring>

#include "tessary/TessaryTestSupport.h"
#include "tessary/format/ArchiveFormat.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/format/Crypt.h"
#include "tessary/format/HetBet.h"

namespace tessary_test {
namespace {

// These five values are checked as one table at the end of the hash test, where expected[i] is
// paired with frozen[i] by position, so both arrays must keep the same order.
constexpr uint32_t kGolden0 = 0xEEC450C4;
constexpr uint32_t kGolden1279 = 0x1A2F8B11;
constexpr uint32_t kGoldenHashKey = 0xB6331E73;
constexpr uint32_t kGoldenBlockKey = 0x5F25CC2C;
constexpr uint32_t kGoldenListfileA = 0x0432C149;

// The buffer holds at least 208 bytes even for a 32-byte header, so callers can write at 0x20, or
// a digest ending at 0xD0, without leaving the vector. The default layout puts the hash table at
// 0x1000 and a block table of 4 entries at 0x1100, and the derived sizes below follow from these
// numbers.
std::vector<uint8_t> HeaderBytes(uint16_t version, uint32_t size) {
    std::vector<uint8_t> b(std::max<uint32_t>(size, 208), 0);
    WriteU32(b.data(), TSR_ARCHIVE_MAGIC);
    WriteU32(b.data() + 4, size);
    WriteU32(b.data() + 8, 0x5000);
    WriteU16(b.data() + 0x0C, version);
    WriteU16(b.data() + 0x0E, 3);
    WriteU32(b.data() + 0x10, 0x1000);
    WriteU32(b.data() + 0x14, 0x1100);
    WriteU32(b.data() + 0x18, 16);
    WriteU32(b.data() + 0x1C, 4);
    return b;
}

// Each row gives a stored version and size, whether parsing accepts it, and what the header
// becomes in memory and when written again.
TEST(ArchiveHeader, VersionsReadAndWriteBack) {
    struct Case {
        uint16_t version;
        uint32_t storedSize;
        bool accepted;
        uint16_t versionInMemory;
        uint32_t writtenSize;
    };
    // Stored version 2 is held as version 1 and written back with 44 bytes, whether 68 or 44 were
    // stored. A version 3 header of 300 bytes shrinks to 208. The refused rows are too short for
    // their version (32 instead of 44, 200 instead of 208) or carry the unknown version 4.
    const Case cases[] = {{0, 32, true, 0, 32}, {1, 44, true, 1, 44},   {2, 68, true, 1, 44},
                          {2, 44, true, 1, 44}, {3, 208, true, 3, 208}, {3, 300, true, 3, 208},
                          {1, 32, false, 0, 0}, {3, 200, false, 0, 0},  {4, 208, false, 0, 0}};
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = HeaderBytes(c.version, c.storedSize);
        // The digest is stored in every case, and for versions below 3 it lands after the header's
        // own bytes, in the padding.
        ComputeHeaderMD5(bytes.data(), bytes.data() + TSR_HEADER_MD5_OFFSET);
        ArchiveHeader h;
        ASSERT_EQ(ParseArchiveHeader(bytes.data(), &h), c.accepted) << c.version << "/" << c.storedSize;
        if (!c.accepted) continue;
        EXPECT_EQ(h.version, c.versionInMemory);
        uint8_t out[208];
        EXPECT_EQ(SerializeArchiveHeader(h, out), c.writtenSize);
        // The size field must be rewritten along with the layout: a header read with 68 at offset
        // 4 has to leave with 44 there.
        EXPECT_EQ(ReadU32(out + 4), c.writtenSize);
        if (c.writtenSize == 208) {
            uint8_t digest[16];
            // The digest is recomputed over a buffer that already contains one, so the result must
            // not depend on the 16 bytes at 0xC0.
            ComputeHeaderMD5(out, digest);
            EXPECT_EQ(std::memcmp(digest, out + 0xC0, 16), 0);
        }
    }
}

TEST(ArchiveHeader, OldVersionsDeriveSizes) {
    // Without an extended table: hash stored size = block - hash; archive size = min(block + 16n, size32).
    std::vector<uint8_t> v1 = HeaderBytes(1, 44);
    ArchiveHeader h;
    ASSERT_TRUE(ParseArchiveHeader(v1.data(), &h));
    // 0x1100 - 0x1000 = 0x100, the gap between the two tables.
    EXPECT_EQ(h.hashTableStoredSize, 0x100u);
    EXPECT_EQ(h.blockTableStoredSize, 64u);
    // The block table ends at 0x1100 + 4 * 16 = 0x1140, which is below the 32-bit size of 0x5000,
    // so the table end wins.
    EXPECT_EQ(h.archiveSize, 0x1100u + 64u);
    EXPECT_EQ(h.rawChunkSize, 0u);
    // With a 32-bit size of 0x1120, now below the table end of 0x1140, the stored size wins
    // instead.
    WriteU32(v1.data() + 8, 0x1120);
    ASSERT_TRUE(ParseArchiveHeader(v1.data(), &h));
    EXPECT_EQ(h.archiveSize, 0x1120u);
    // With one: block stored size = extended - block; archive size = extended + 2n.
    WriteU64(v1.data() + 0x20, 0x1130);
    ASSERT_TRUE(ParseArchiveHeader(v1.data(), &h));
    // 0x1130 - 0x1100 = 0x30, so the block table's stored size may be less than the 64 bytes its 4
    // entries take unpacked.
    EXPECT_EQ(h.blockTableStoredSize, 0x30u);
    EXPECT_EQ(h.extendedBlockTableSize, 8u);
    // The result, 0x1138, exceeds the 32-bit size of 0x1120 still in the header: that field no
    // longer caps the archive size once an extended table is present.
    EXPECT_EQ(h.archiveSize, 0x1130u + 8u);
    // Version 0 ignores the fields at 0x20-0x2B.
    std::vector<uint8_t> v0 = HeaderBytes(0, 32);
    WriteU64(v0.data() + 0x20, 0x1130);
    ASSERT_TRUE(ParseArchiveHeader(v0.data(), &h));
    // The same h took part in the previous parse, which had an extended table, so parsing must set
    // the field to zero and not merely leave it alone.
    EXPECT_EQ(h.extendedBlockTableOffset, 0u);
}

TEST(ArchiveHeader, HighHalvesAndWideFieldsSurviveAReadAndAWrite) {
    // Every field above 32 bits carries a distinct value in its high half: a field read into the wrong
    // width or place, or a high half dropped, changes the value or the bytes written back.
    std::vector<uint8_t> bytes = HeaderBytes(3, 208);
    WriteU64(bytes.data() + 0x20, 0x0000000712345678ull);  // extended block table offset
    WriteU16(bytes.data() + 0x28, 0x0009);                 // hash table offset, high half
    WriteU16(bytes.data() + 0x2A, 0x000A);                 // block table offset, high half
    // Eight 64-bit fields lie back to back from 0x2C to 0x6B. Seven low halves repeat the field's
    // own offset, so a misplaced read is easy to recognise; the one at 0x2C repeats the 32-bit
    // size 0x5000 from offset 8, so that both size fields agree.
    const std::pair<uint32_t, uint64_t> wide[] = {
        {0x2C, 0x0000000B00005000ull}, {0x34, 0x0000000C00000034ull}, {0x3C, 0x0000000D0000003Cull},
        {0x44, 0x0000000E00000044ull}, {0x4C, 0x0000000F0000004Cull}, {0x54, 0x0000001000000054ull},
        {0x5C, 0x000000110000005Cull}, {0x64, 0x0000001200000064ull}};
    for (const auto& [at, value] : wide) WriteU64(bytes.data() + at, value);
    WriteU32(bytes.data() + 0x6C, 0x80001000u);
    // These 80 bytes get a varying pattern so that the full comparison below notices if any of
    // them is lost, shifted or zeroed.
    for (size_t i = 0x70; i < 0xC0; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    // The digest comes last because every field must have its final value first; the written
    // header is compared over all 208 bytes, digest included.
    ComputeHeaderMD5(bytes.data(), bytes.data() + TSR_HEADER_MD5_OFFSET);
    ArchiveHeader h;
    ASSERT_TRUE(ParseArchiveHeader(bytes.data(), &h));
    EXPECT_EQ(h.extendedBlockTableOffset, 0x0000000712345678ull);
    EXPECT_EQ(h.HashTableOffset64(), 0x0000000900001000ull);
    EXPECT_EQ(h.BlockTableOffset64(), 0x0000000A00001100ull);
    EXPECT_EQ(h.archiveSize, 0x0000000B00005000ull);
    EXPECT_EQ(h.betTableOffset, 0x0000000C00000034ull);
    EXPECT_EQ(h.hetTableOffset, 0x0000000D0000003Cull);
    EXPECT_EQ(h.hashTableStoredSize, 0x0000000E00000044ull);
    EXPECT_EQ(h.blockTableStoredSize, 0x0000000F0000004Cull);
    EXPECT_EQ(h.extendedBlockTableSize, 0x0000001000000054ull);
    EXPECT_EQ(h.hetTableStoredSize, 0x000000110000005Cull);
    EXPECT_EQ(h.betTableStoredSize, 0x0000001200000064ull);
    EXPECT_EQ(h.rawChunkSize, 0x80001000u);
    uint8_t out[208];
    ASSERT_EQ(SerializeArchiveHeader(h, out), 208u);
    EXPECT_EQ(std::memcmp(out, bytes.data(), 208), 0);
    // A version 1 header keeps its high halves too; its sizes are derived from the 64-bit offsets.
    std::vector<uint8_t> v1 = HeaderBytes(1, 44);
    WriteU16(v1.data() + 0x28, 0x0002);
    WriteU16(v1.data() + 0x2A, 0x0002);
    ASSERT_TRUE(ParseArchiveHeader(v1.data(), &h));
    EXPECT_EQ(h.HashTableOffset64(), 0x0000000200001000ull);
    EXPECT_EQ(h.BlockTableOffset64(), 0x0000000200001100ull);
    // Both high halves are 2, so the difference is still 0x100 when taken between the full
    // offsets.
    EXPECT_EQ(h.hashTableStoredSize, 0x100u);
    ASSERT_EQ(SerializeArchiveHeader(h, out), 44u);
    // Only 44 bytes are compared, since the rest of v1 is padding that the serializer does not
    // write.
    EXPECT_EQ(std::memcmp(out, v1.data(), 44), 0);
}

// Bit 0 is the lowest bit of byte 0, and a field continues into the low bits of the next byte.
TEST(BitFields, LowBitsFirstAcrossBytes) {
    uint8_t bytes[8] = {};
    WriteBitField(bytes, 3, 10, 0x3FF);
    // Ten ones from bit 3 fill bits 3-7 of byte 0, giving 0xF8, and bits 0-4 of byte 1, giving
    // 0x1F.
    EXPECT_EQ(bytes[0], 0xF8);
    EXPECT_EQ(bytes[1], 0x1F);
    EXPECT_EQ(ReadBitField(bytes, 3, 10), 0x3FFu);
    WriteBitField(bytes, 5, 7, 0);
    // Clearing stream bits 5-11 clears bits 2-8 of the ten-bit field, which leaves bits 0, 1 and
    // 9: 0x203. The neighbouring bits of an overlapping write must survive.
    EXPECT_EQ(ReadBitField(bytes, 3, 10), 0x203u);
    uint8_t wide[16] = {};
    // A 64-bit field from bit 7 ends at bit 70 and so touches nine bytes, more than a single
    // 64-bit load can cover.
    WriteBitField(wide, 7, 64, 0x8123456789ABCDEFull);
    EXPECT_EQ(ReadBitField(wide, 7, 64), 0x8123456789ABCDEFull);
    EXPECT_EQ(BitLength(0), 0u);
    EXPECT_EQ(BitLength(1), 1u);
    EXPECT_EQ(BitLength(0x100), 9u);
}

// A column is only as wide as its largest value needs, and flags are stored once each with an
// index per entry.
TEST(BetTable, ColumnsFromEntriesAndOneFlagValue) {
    std::vector<FileBlockEntry> entries(3);
    for (uint32_t i = 0; i < 3; ++i) {
        entries[i].storedOffset = 100 + i * 1000;
        entries[i].storedSize = 50 + i;
        entries[i].fileSize = 70000 * (i + 1);
        entries[i].flags = 0x80000200;
    }
    BetTable bet;
    bet.BuildFromEntries(entries, 0);
    // All three entries share one flag value, so the index takes no bits and Entry must still
    // return that value.
    EXPECT_EQ(bet.widths[BET_FLAG_INDEX], 0u);
    // The offsets are 100, 1100 and 2100; the largest needs 12 bits, as 2048 <= 2100 < 4096.
    EXPECT_EQ(bet.widths[BET_OFFSET], BitLength(2100));
    for (uint32_t i = 0; i < 3; ++i) {
        const FileBlockEntry e = bet.Entry(i);
        EXPECT_EQ(e.storedOffset, entries[i].storedOffset);
        EXPECT_EQ(e.fileSize, entries[i].fileSize);
        EXPECT_EQ(e.flags, 0x80000200u);
    }
    entries[1].flags = 0x80000000;
    // Building again on the same object must replace the earlier columns and flag values, not add
    // to them.
    bet.BuildFromEntries(entries, 0);
    EXPECT_EQ(bet.flagValues.size(), 2u);
    // Two flag values give an index of 2 bits, although one bit would tell index 0 from index 1.
    EXPECT_EQ(bet.widths[BET_FLAG_INDEX], 2u);
    EXPECT_EQ(bet.Entry(1).flags, 0x80000000u);
    BetTable none;
    none.BuildFromEntries({}, 0);
    // Asking an empty table for an entry gives zeroed flags and must not read from columns that
    // are not there.
    EXPECT_EQ(none.Entry(0).flags, 0u);
    // Stored and parsed back.
    bet.SetNameHash2Bits(56);
    const std::vector<uint8_t> data = bet.Serialize();
    BetTable parsed;
    ASSERT_TRUE(parsed.Parse(data.data(), data.size(), 0));
    EXPECT_EQ(parsed.Entry(2).storedSize, 52u);
}

TEST(BetTable, DamagedLayoutsAreRefused) {
    // Two different flag values are needed so that the table has a real index column for the last
    // case to break.
    std::vector<FileBlockEntry> entries(2);
    entries[0].flags = 1;
    entries[1].flags = 2;
    BetTable bet;
    bet.BuildFromEntries(entries, 0);
    bet.SetNameHash2Bits(56);
    const std::vector<uint8_t> good = bet.Serialize();
    const struct {
        size_t at;
        uint32_t value;
    } damage[] = {{0x24, 65}, {0x14, 3}, {0x48, 9}, {0x38, 80}, {0x0C, 1}, {0x04, 1000}};
    // Each round damages one 32-bit word in a fresh copy, so every refusal stands for one fault
    // alone. A failure prints the offset in decimal: 0x24 shows as 36.
    for (const auto& d : damage) {
        std::vector<uint8_t> bad = good;
        WriteU32(bad.data() + d.at, d.value);
        BetTable parsed;
        EXPECT_FALSE(parsed.Parse(bad.data(), bad.size(), 0)) << d.at;
    }
    // A flag index beyond the flag values.
    std::vector<uint8_t> bad = good;
    // With the count cut to 1, one entry still stores the index of the second flag value. Parse
    // has to compare the stored indexes with the count to notice it.
    WriteU32(bad.data() + 0x48, 1);
    BetTable parsed;
    EXPECT_FALSE(parsed.Parse(bad.data(), bad.size(), 0));
}

TEST(HetTable, SlotsTagsAndDamagedHeaders) {
    HetTable het;
    ASSERT_TRUE(het.Create(10));
    EXPECT_EQ(het.slotCount, 13u);
    BetTable bet;
    // The BET needs a row for each file index, and its name hash width must be set, before Insert
    // can put the hash parts there.
    bet.BuildFromEntries(std::vector<FileBlockEntry>(10), 0);
    bet.SetNameHash2Bits(56);
    for (uint32_t i = 0; i < 10; ++i)
        ASSERT_TRUE(het.Insert(GetHetHash(("f" + std::to_string(i)).c_str()), i, bet));
    // A name already present is refused even with the same index.
    EXPECT_FALSE(het.Insert(GetHetHash("f3"), 3, bet));
    const uint64_t hash = GetHetHash("f3");
    // Insert stored the low 56 bits of the hash in row 3 of the BET. The forced top bit belongs to
    // the upper 8 bits, which the mask removes.
    EXPECT_EQ(bet.NameHash2(3), ((hash | (1ull << 63)) & (~0ull >> 8)));
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(het.Find(GetHetHash(("f" + std::to_string(i)).c_str()), bet), i);
    EXPECT_EQ(het.Find(GetHetHash("missing"), bet), -1);
    const std::vector<uint8_t> data = het.Serialize();
    HetTable parsed;
    ASSERT_TRUE(parsed.Parse(data.data(), data.size()));
    // The parsed HET is searched with the original BET, because a lookup needs both tables: the
    // slot gives a candidate and the BET's part of the hash confirms it.
    EXPECT_EQ(parsed.Find(hash, bet), 3);
    for (const auto& [at, value] :
         std::vector<std::pair<size_t, uint32_t>>{{4, 0}, {8, 20}, {16, 40}, {28, 1}}) {
        std::vector<uint8_t> bad = data;
        WriteU32(bad.data() + at, value);
        HetTable refused;
        EXPECT_FALSE(refused.Parse(bad.data(), bad.size())) << at;
    }
    HetTable empty;
    EXPECT_FALSE(empty.Create(0));
}

// 1023 bytes are 255 whole 32-bit words and 3 spare bytes. The cipher works on words, so bytes
// 1020-1022 stay as they were.
TEST(Crypt, CipherRoundTripsAndLeavesTailBytes) {
    std::vector<uint8_t> data = Pattern(1023, 4);
    const std::vector<uint8_t> original = data;
    EncryptBlock(data.data(), data.size(), 0x1234);
    EXPECT_NE(std::vector<uint8_t>(data.begin(), data.begin() + 1020),
              std::vector<uint8_t>(original.begin(), original.begin() + 1020));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 1020, data.end()),
              std::vector<uint8_t>(original.begin() + 1020, original.end()));
    DecryptBlock(data.data(), data.size(), 0x1234);
    EXPECT_EQ(data, original);
}

TEST(Crypt, HashesNormaliseNamesAndStayFixed) {
    // Letter case and the kind of slash must not matter for any of the four hash types, while a
    // different name must still hash differently.
    for (uint32_t type = 0; type < 4; ++type) {
        EXPECT_EQ(HashString("a/b", type), HashString("A\\B", type));
        EXPECT_NE(HashString("a/b", type), HashString("a/c", type));
    }
    // The file key comes from the bare name after the last separator, so a file keeps its key in
    // any folder.
    EXPECT_EQ(GetFileKey("setup\\data\\Readme.txt"), HashString("Readme.txt", HASH_FILE_KEY));
    EXPECT_EQ(GetHetHash("Setup\\A.BIN"), GetHetHash("setup/a.bin"));
    // Frozen values: every reader and writer of these archives must agree on them.
    EXPECT_EQ(HashString("(listfile)", 0), HashString("(LISTFILE)", 0));
    const uint32_t frozen[] = {GetCryptTable()[0], GetCryptTable()[1279], GetHashTableKey(),
                               GetBlockTableKey(), HashString("(listfile)", 1)};
    const uint32_t expected[] = {kGolden0, kGolden1279, kGoldenHashKey, kGoldenBlockKey, kGoldenListfileA};
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(frozen[i], expected[i]) << i;
}

TEST(Attributes, SizesFlagsAndDamage) {
    AttributesFile a;
    a.md5.assign(3 * 16, 0);
    // Digests take 16 bytes per entry, so index 16 is the first byte of entry 1's digest.
    a.md5[16] = 7;
    const std::vector<uint8_t> onlyMd5 = SerializeAttributes(a, 3);
    EXPECT_EQ(onlyMd5.size(), 8u + 3 * 16);
    EXPECT_EQ(ReadU32(onlyMd5.data() + 4), ATTRIBUTES_MD5);
    // With no column to store the result is empty, without even the 8-byte header.
    EXPECT_TRUE(SerializeAttributes(AttributesFile{}, 3).empty());
    AttributesFile d;
    d.delta = {1, 0, 1, 1, 0, 0, 0, 0, 1, 0};
    const std::vector<uint8_t> delta = SerializeAttributes(d, 10);
    EXPECT_EQ(delta.size(), 8u + 2);  // ceil((10 - 1) / 8)
    // Deltas are packed from the highest bit down: entries 0, 2 and 3 set 0x80, 0x20 and 0x10 in
    // the first byte, and entry 8 starts the second byte with 0x80.
    EXPECT_EQ(delta[8], 0x80 | 0x20 | 0x10);
    EXPECT_EQ(delta[9], 0x80);
    AttributesFile parsed;
    ASSERT_TRUE(ParseAttributes(delta.data(), delta.size(), 10, &parsed));
    // Parsing unpacks the bits to one element per entry again.
    EXPECT_EQ(parsed.delta[8], 1);
    EXPECT_EQ(parsed.delta[1], 0);
    // A delta block of 4n bytes is accepted too; a block that does not fit is not.
    std::vector<uint8_t> wide(8 + 40, 0);
    WriteU32(wide.data() + 4, ATTRIBUTES_DELTA);
    EXPECT_TRUE(ParseAttributes(wide.data(), wide.size(), 10, &parsed));
    std::vector<uint8_t> shortFile = onlyMd5;
    // 47 bytes remain of the 48 that three digests need.
    shortFile.pop_back();
    EXPECT_FALSE(ParseAttributes(shortFile.data(), shortFile.size(), 3, &parsed));
    WriteU32(shortFile.data() + 4, ATTRIBUTES_MD5 | 0x100);
    EXPECT_TRUE(ParseAttributes(onlyMd5.data(), onlyMd5.size(), 3, &parsed));
    // Seven bytes are one short of the header, so parsing must stop before it reads the flags
    // word.
    EXPECT_FALSE(ParseAttributes(onlyMd5.data(), 7, 3, &parsed));
    // 1545 bytes is one more than the header plus 512 for each of the three entries.
    std::vector<uint8_t> huge(8 + 3 * 512 + 1, 0);
    EXPECT_FALSE(ParseAttributes(huge.data(), huge.size(), 3, &parsed));
}

}  // namespace
}  // namespace tessary_test
