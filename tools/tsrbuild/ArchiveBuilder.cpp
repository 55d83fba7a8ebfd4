// The test-archive builder: lays files, tables and headers out exactly as readers expect them.
#include "ArchiveBuilder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "foundation/file/File.h"
#include "foundation/hash/Md5.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/format/Crypt.h"
#include "tessary/format/HetBet.h"

namespace Veltrane::Tessary::Build {

namespace {

// One file on its way into the archive. Its position in the placed vector is also its block index:
// the hash, HET and block tables all refer to it by that number, so the vector must not be
// reordered once it is filled.
struct Placed {
    std::string name;
    FileBlockEntry entry{};
    std::vector<uint8_t> stored;
    uint16_t locale = 0;
    uint8_t platform = 0;
    int planIndex = -1;
};

void Append(std::vector<uint8_t>& out, const std::vector<uint8_t>& bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void AppendU32(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t word[4];
    WriteU32(word, value);
    out.insert(out.end(), word, word + 4);
}

// Packs the data with the given methods and falls back to an unchanged copy of the input when
// Compress reports failure. The size variable goes in as the input length and comes back as the
// packed length, to which the buffer is then cut.
std::vector<uint8_t> CompressWith(const std::vector<uint8_t>& data,
                                  const std::vector<System_ZComp::MethodEntry>& methods) {
    std::vector<uint8_t> out(data.size() + 1);
    uint32_t size = static_cast<uint32_t>(data.size());
    uint8_t flag = 0;
    if (!System_ZComp::Compress(out.data(), &size, &flag, data.data(), static_cast<uint32_t>(data.size()),
                                methods.data(), static_cast<uint32_t>(methods.size()))) {
        return data;
    }
    out.resize(size);
    return out;
}

// The stored bytes of a file at its stored offset.
std::vector<uint8_t> StoreFile(const FilePlan& plan, FileBlockEntry& entry, uint32_t sectorSize) {
    const uint32_t flags = entry.flags;
    const bool encrypted = (flags & BLOCK_ENCRYPTED_MASK) != 0;
    // The key depends on the entry as well as the name, so BuildArchive fills in flags, fileSize
    // and storedOffset before the call. storedSize is still zero at this point.
    const uint32_t key = encrypted ? System_Tessary::ComputeFileKey(plan.name.c_str(), entry) : 0;
    if (!(flags & BLOCK_COMPRESSED_MASK)) return plan.data;
    // A single-unit file is packed as one piece and gets no sector offset table.
    if (flags & BLOCK_SINGLE_UNIT) {
        std::vector<uint8_t> stored = CompressWith(plan.data, plan.methods);
        // Only whole 4-byte words are encrypted; a tail of one to three bytes stays plain. Of 10
        // packed bytes the first 8 are encrypted.
        if (encrypted) EncryptBlock(stored.data(), stored.size() & ~size_t{3}, key);
        return stored;
    }
    const uint64_t size = plan.data.size();
    // An empty file has no sectors and no table. Leaving here also keeps size - 1 below from
    // wrapping around.
    if (size == 0) return {};
    // Rounds up: with 512-byte sectors, 1024 bytes give 1023 / 512 + 1 = 2 sectors and 1025 bytes
    // give 3.
    const auto sectors = static_cast<uint32_t>((size - 1) / sectorSize + 1);
    const bool checksums = (flags & BLOCK_SECTOR_CRC) != 0;
    // One word for each sector start and one for the end of the last sector; checksums add another
    // for the end of their own block. Three sectors with checksums need 5 words.
    const uint32_t tableWords = sectors + (checksums ? 2 : 1);
    std::vector<uint32_t> table(tableWords, 0);
    std::vector<uint8_t> body;
    std::vector<uint32_t> sums;
    // Offsets count from the start of the stored file, not of the body, so the first sector begins
    // right behind the table: at 20 for a table of 5 words.
    uint32_t offset = tableWords * 4;
    for (uint32_t s = 0; s < sectors; ++s) {
        const size_t start = static_cast<size_t>(s) * sectorSize;
        const size_t length = std::min<size_t>(sectorSize, size - start);
        std::vector<uint8_t> sector(plan.data.begin() + static_cast<std::ptrdiff_t>(start),
                                    plan.data.begin() + static_cast<std::ptrdiff_t>(start + length));
        std::vector<uint8_t> packed = CompressWith(sector, plan.methods);
        // The sum covers the packed bytes and must be taken before they are encrypted in place
        // below.
        uint32_t sum = static_cast<uint32_t>(adler32(0, packed.data(), static_cast<uInt>(packed.size())));
        // With a seed of 0 instead of the usual 1, Adler-32 of all-zero bytes is 0. Such a sum is
        // replaced so that no zero enters the checksum list.
        sums.push_back(sum == 0 ? 0xFFFFFFFFu : sum);
        // Each sector has its own key, the file key plus the sector number, so a sector can be
        // decrypted without the ones before it.
        if (encrypted) EncryptBlock(packed.data(), packed.size() & ~size_t{3}, key + s);
        table[s] = offset;
        offset += static_cast<uint32_t>(packed.size());
        Append(body, packed);
    }
    // Closes the last sector: the packed length of sector s is table[s + 1] - table[s]. With
    // checksums, this word is also where their block starts.
    table[sectors] = offset;
    if (checksums) {
        std::vector<uint8_t> raw;
        for (const uint32_t sum : sums) AppendU32(raw, sum);
        // The checksum block is packed like a sector but is not encrypted, even in an encrypted
        // file.
        const std::vector<uint8_t> packed = CompressWith(raw, {{System_ZComp::ZCOMP_SPARSE, 0}});
        Append(body, packed);
        table[sectors + 1] = offset + static_cast<uint32_t>(packed.size());
    }
    std::vector<uint8_t> stored;
    for (const uint32_t word : table) AppendU32(stored, word);
    // The table is encrypted only once every word is final, under key - 1, which keeps it apart
    // from the sector keys that start at key.
    if (encrypted) EncryptBlock(stored.data(), stored.size(), key - 1);
    Append(stored, body);
    return stored;
}

// Returns one 16-byte MD5 per chunk, the last over whatever remains: 1000 bytes in chunks of 400
// give three digests, the third over 200 bytes. Empty input gives none. The chunk size must not be
// zero, or the loop would not advance.
std::vector<uint8_t> ChunkDigests(const std::vector<uint8_t>& bytes, uint32_t chunk) {
    std::vector<uint8_t> out;
    for (size_t at = 0; at < bytes.size(); at += chunk) {
        uint8_t digest[16];
        Veltrane::Hash::MD5(digest, bytes.data() + at, std::min<size_t>(chunk, bytes.size() - at));
        out.insert(out.end(), digest, digest + 16);
    }
    return out;
}

// Returns the smallest power of two, at least 4, that holds the entries at roughly three quarters
// full and leaves a slot empty. For 6 entries the bound is 6 * 4 / 3 + 1 = 9, so the result is 16.
// The power of two matters because slots are found by masking.
uint32_t HashCountFor(size_t entries) {
    uint32_t count = 4;
    while (count < entries * 4 / 3 + 1) count <<= 1;
    return count;
}

}  // namespace

std::vector<uint8_t> BuildArchive(const ArchivePlan& plan) {
    return BuildArchive(plan, nullptr);
}

// Builds the archive in memory. The files are stored first, since the tables need their offsets
// and sizes, then the tables, and last the header, which needs the place, size and digest of each
// table. Offsets inside the archive count from the header, while those reported in layout count
// from the start of the returned buffer and so include the base offset. A null layout is allowed.
std::vector<uint8_t> BuildArchive(const ArchivePlan& plan, BuildLayout* layout) {
    // A shift of 0 gives 512-byte sectors, a shift of 3 gives 4096.
    const uint32_t sectorSize = 512u << plan.sectorShift;
    const uint16_t version = plan.version;
    const uint32_t headerSize =
        plan.headerSizeOverride != 0 ? plan.headerSizeOverride : StoredHeaderSize(version);
    std::vector<Placed> placed;
    for (size_t i = 0; i < plan.files.size(); ++i) {
        Placed p;
        p.name = plan.files[i].name;
        p.entry.flags = plan.files[i].flags | BLOCK_EXISTS;
        p.entry.fileSize = plan.files[i].data.size();
        p.entry.fileTime = plan.files[i].fileTime;
        p.locale = plan.files[i].locale;
        p.platform = plan.files[i].platform;
        p.planIndex = static_cast<int>(i);
        placed.push_back(std::move(p));
    }
    std::string listfile = plan.listfileText;
    // Text supplied by the plan is used as it stands; a list is generated only when that text is
    // empty.
    if (plan.writeListfile && listfile.empty()) {
        for (size_t i = 0; i < plan.files.size(); ++i) {
            if (!plan.files[i].listed) continue;
            listfile += plan.files[i].name;
            if (i + 1 < plan.files.size() || plan.listfileFinalLineEnd) listfile += "\r\n";
        }
    }
    std::vector<FilePlan> extra;
    if (plan.writeListfile) {
        FilePlan f;
        f.name = "(listfile)";
        f.data.assign(listfile.begin(), listfile.end());
        f.flags = BLOCK_ZCOMP | BLOCK_SINGLE_UNIT;
        extra.push_back(f);
    }
    const bool attributes = plan.attributesFlags != 0;
    // Counts the (attributes) file itself, which is not yet in extra because its contents are
    // built from the other files.
    const size_t blockCount = placed.size() + extra.size() + (attributes ? 1 : 0);
    if (attributes) {
        AttributesFile a;
        // Rows are added in block order, and a value that was not asked for is pushed as zero, so
        // the arrays stay parallel.
        for (const FilePlan& f : plan.files) {
            a.crc32.push_back(
                (plan.attributesFlags & ATTRIBUTES_CRC32)
                    ? static_cast<uint32_t>(crc32(0, f.data.data(), static_cast<uInt>(f.data.size())))
                    : 0);
            a.fileTime.push_back((plan.attributesFlags & ATTRIBUTES_FILE_TIME) ? f.fileTime : 0);
            uint8_t digest[16] = {};
            if (plan.attributesFlags & ATTRIBUTES_MD5)
                Veltrane::Hash::MD5(digest, f.data.data(), f.data.size());
            a.md5.insert(a.md5.end(), digest, digest + 16);
            a.delta.push_back((plan.attributesFlags & ATTRIBUTES_DELTA) ? 1 : 0);
        }
        for (const FilePlan& f : extra) {
            a.crc32.push_back(
                (plan.attributesFlags & ATTRIBUTES_CRC32)
                    ? static_cast<uint32_t>(crc32(0, f.data.data(), static_cast<uInt>(f.data.size())))
                    : 0);
            a.fileTime.push_back(0);
            a.md5.insert(a.md5.end(), 16, 0);
            a.delta.push_back(0);
        }
        FilePlan f;
        f.name = "(attributes)";
        f.data = SerializeAttributes(a, static_cast<uint32_t>(blockCount));
        f.flags = BLOCK_ZCOMP | BLOCK_SINGLE_UNIT;
        extra.push_back(f);
    }
    // From here allPlans[i] and placed[i] describe the same file: the plan's own files first, then
    // the generated ones.
    std::vector<FilePlan> allPlans = plan.files;
    allPlans.insert(allPlans.end(), extra.begin(), extra.end());
    for (size_t i = plan.files.size(); i < allPlans.size(); ++i) {
        Placed p;
        p.name = allPlans[i].name;
        p.entry.flags = allPlans[i].flags | BLOCK_EXISTS;
        p.entry.fileSize = allPlans[i].data.size();
        placed.push_back(std::move(p));
    }

    // Layout: [padding or user data][header][files][HET][BET][hash][block][extended].
    const uint64_t base = plan.baseOffset;
    std::vector<uint8_t> out(base, 0);
    // The user data header is written only if its 12 bytes fit before the archive. A base of 512
    // stores 500, the room left after those bytes, and 512, the position of the archive header.
    if (plan.userDataHeader && base >= 12) {
        WriteU32(out.data(), TSR_USER_DATA_MAGIC);
        WriteU32(out.data() + 4, static_cast<uint32_t>(base - 12));
        WriteU32(out.data() + 8, static_cast<uint32_t>(base));
    }
    // At least 32 bytes are reserved, even when the plan overrides the header size with a smaller
    // value.
    const uint64_t headerRoom = std::max<uint32_t>(headerSize, 32);
    // The cursor is the offset from the archive header of the next byte to be written. It must
    // equal headerRoom + data.size(), so each append to data has to advance it by the same amount.
    uint64_t cursor = headerRoom;
    std::vector<uint8_t> data;
    if (layout != nullptr) *layout = BuildLayout{};
    for (size_t i = 0; i < placed.size(); ++i) {
        Placed& p = placed[i];
        // Must be set before StoreFile, which derives the encryption key from the entry.
        p.entry.storedOffset = cursor;
        p.stored = StoreFile(allPlans[i], p.entry, sectorSize);
        p.entry.storedSize = p.stored.size();
        Append(data, p.stored);
        cursor += p.stored.size();
        // The digests cover the bytes as stored, after packing and encryption. They follow the
        // file without counting in its storedSize, so the cursor has to step over them separately.
        if (plan.rawChunkSize != 0) {
            const std::vector<uint8_t> digests = ChunkDigests(p.stored, plan.rawChunkSize);
            Append(data, digests);
            cursor += digests.size();
        }
        // Only the plan's own files are reported, in plan order; the generated ones are left out.
        if (layout != nullptr && i < plan.files.size()) {
            layout->fileOffsets.push_back(base + p.entry.storedOffset);
            layout->storedSizes.push_back(p.entry.storedSize);
        }
    }

    ArchiveHeader h{};
    h.magic = TSR_ARCHIVE_MAGIC;
    h.version = version;
    h.sectorShift = plan.sectorShift;
    h.rawChunkSize = version >= 3 ? plan.rawChunkSize : 0;
    std::vector<uint8_t> tables;
    // Digests are taken over the table bytes as written to the archive. Without a chunk size in
    // the header the digest fields stay zero.
    auto tableMd5 = [&](const std::vector<uint8_t>& bytes, uint8_t* digest) {
        if (h.rawChunkSize != 0) Veltrane::Hash::MD5(digest, bytes.data(), bytes.size());
    };
    // Turns a table into its stored form: packed if the plan asks for it, then encrypted, in that
    // order. The first plainPrefix bytes are left readable.
    auto store = [&](std::vector<uint8_t> bytes, uint32_t key, uint32_t plainPrefix) {
        if (plan.compressTables) {
            std::vector<uint8_t> body(bytes.begin() + plainPrefix, bytes.end());
            body = CompressWith(body, {{System_ZComp::ZCOMP_ZLIB, 0}});
            bytes.resize(plainPrefix);
            Append(bytes, body);
        }
        EncryptBlock(bytes.data() + plainPrefix, bytes.size() - plainPrefix, key);
        return bytes;
    };
    std::vector<FileBlockEntry> entries;
    for (const Placed& p : placed) entries.push_back(p.entry);
    if (version >= 3 && plan.hetBet) {
        BetTable bet;
        bet.BuildFromEntries(entries, 0);
        bet.SetNameHash2Bits(56);
        HetTable het;
        (void)het.Create(static_cast<uint32_t>(entries.size()));
        // Insert takes the BET table too, so that table is built and its hash width set before
        // this loop, and both are serialized only after it.
        for (size_t i = 0; i < placed.size(); ++i) {
            (void)het.Insert(GetHetHash(placed[i].name.c_str()), static_cast<uint32_t>(i), bet);
        }
        // Puts 12 plain bytes before the table body. The size among them is that of the body
        // before packing, which the stored size in the header does not tell.
        auto chunk = [&](uint32_t magic, const std::vector<uint8_t>& body, uint32_t key) {
            std::vector<uint8_t> bytes;
            AppendU32(bytes, magic);
            AppendU32(bytes, 1);
            AppendU32(bytes, static_cast<uint32_t>(body.size()));
            Append(bytes, body);
            return store(bytes, key, 12);
        };
        const std::vector<uint8_t> hetBytes = chunk(TSR_HET_MAGIC, het.Serialize(), GetHashTableKey());
        h.hetTableOffset = cursor;
        h.hetTableStoredSize = hetBytes.size();
        tableMd5(hetBytes, h.hetTableMD5);
        Append(data, hetBytes);
        cursor += hetBytes.size();
        if (h.rawChunkSize != 0) {
            const std::vector<uint8_t> digests = ChunkDigests(hetBytes, h.rawChunkSize);
            Append(data, digests);
            cursor += digests.size();
        }
        const std::vector<uint8_t> betBytes = chunk(TSR_BET_MAGIC, bet.Serialize(), GetBlockTableKey());
        h.betTableOffset = cursor;
        h.betTableStoredSize = betBytes.size();
        tableMd5(betBytes, h.betTableMD5);
        Append(data, betBytes);
        cursor += betBytes.size();
        if (h.rawChunkSize != 0) {
            const std::vector<uint8_t> digests = ChunkDigests(betBytes, h.rawChunkSize);
            Append(data, digests);
            cursor += digests.size();
        }
    }
    // A count given by the plan must be a power of two, because the mask hashCount - 1 would
    // otherwise skip slots, and must be no smaller than the number of placed files.
    const uint32_t hashCount = plan.hashTableCount != 0 ? plan.hashTableCount : HashCountFor(placed.size());
    std::vector<HashEntry> hash(hashCount,
                                HashEntry{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFF, 0xFF, 0, HASH_ENTRY_EMPTY});
    for (size_t i = 0; i < placed.size(); ++i) {
        const char* name = placed[i].name.c_str();
        uint32_t slot = HashString(name, HASH_TABLE_OFFSET) & (hashCount - 1);
        // Linear probing that wraps at the end: in a table of 8, slot 7 is followed by (7 + 1) & 7
        // = 0. Names are not compared, so the same name in several locales takes several slots,
        // the earlier file first on the probe path.
        for (uint32_t step = 0; step < hashCount; ++step, slot = (slot + 1) & (hashCount - 1)) {
            if (hash[slot].blockIndex != HASH_ENTRY_EMPTY) continue;
            hash[slot] = HashEntry{HashString(name, HASH_NAME_A),
                                   HashString(name, HASH_NAME_B),
                                   placed[i].locale,
                                   placed[i].platform,
                                   0,
                                   static_cast<uint32_t>(i)};
            break;
        }
    }
    std::vector<uint8_t> hashBytes(static_cast<size_t>(hashCount) * 16);
    for (uint32_t i = 0; i < hashCount; ++i) WriteHashEntry(hashBytes.data() + i * 16ull, hash[i]);
    hashBytes = store(hashBytes, GetHashTableKey(), 0);
    bool needExtended = plan.extendedBlockTable;
    std::vector<uint8_t> blockBytes(placed.size() * 16);
    std::vector<uint8_t> extended(placed.size() * 2);
    for (size_t i = 0; i < placed.size(); ++i) {
        const FileBlockEntry& e = placed[i].entry;
        // One offset of 4 GiB or more is enough to require the extended table, even if the plan
        // did not ask for it.
        if (e.storedOffset >> 32) needExtended = true;
        WriteBlockEntry(blockBytes.data() + i * 16,
                        BlockEntry{static_cast<uint32_t>(e.storedOffset), static_cast<uint32_t>(e.storedSize),
                                   static_cast<uint32_t>(e.fileSize), e.flags});
        // The block entry keeps the low 32 bits of the offset and this table the next 16:
        // 0x100000200 is split into 0x200 and 1.
        WriteU16(extended.data() + i * 2, static_cast<uint16_t>(e.storedOffset >> 32));
    }
    blockBytes = store(blockBytes, GetBlockTableKey(), 0);
    h.hashTableOffset = static_cast<uint32_t>(cursor);
    h.hashTableOffsetHigh = static_cast<uint16_t>(cursor >> 32);
    h.hashTableCount = hashCount;
    h.hashTableStoredSize = hashBytes.size();
    tableMd5(hashBytes, h.hashTableMD5);
    Append(data, hashBytes);
    cursor += hashBytes.size();
    h.blockTableOffset = static_cast<uint32_t>(cursor);
    h.blockTableOffsetHigh = static_cast<uint16_t>(cursor >> 32);
    h.blockTableCount = static_cast<uint32_t>(placed.size());
    h.blockTableStoredSize = blockBytes.size();
    tableMd5(blockBytes, h.blockTableMD5);
    Append(data, blockBytes);
    cursor += blockBytes.size();
    if (needExtended && version >= 1) {
        h.extendedBlockTableOffset = cursor;
        h.extendedBlockTableSize = extended.size();
        tableMd5(extended, h.extendedBlockTableMD5);
        Append(data, extended);
        cursor += extended.size();
    }
    // Counts from the header to the end of the last table, without the base offset or the final
    // padding.
    h.archiveSize = cursor;
    h.archiveSize32 = static_cast<uint32_t>(cursor);

    uint8_t header[TSR_HEADER_SIZE_V3];
    const uint32_t written = SerializeArchiveHeader(h, header);
    std::vector<uint8_t> headerBytes(header, header + written);
    if (headerRoom > written) headerBytes.resize(headerRoom, 0);
    // Puts the chosen size, possibly the plan's override, into the header. This has to happen
    // before the header digest is computed.
    WriteU32(headerBytes.data() + 4, headerSize);
    if (version >= 3) ComputeHeaderMD5(headerBytes.data(), headerBytes.data() + TSR_HEADER_MD5_OFFSET);
    Append(out, headerBytes);
    Append(out, data);
    // Pads the whole buffer with zeros to a multiple of 512: 1300 bytes become 1536, while 1536
    // stay as they are.
    out.resize((out.size() + 511) / 512 * 512, 0);
    if (layout != nullptr) {
        layout->base = base;
        layout->hashTableOffset = base + h.HashTableOffset64();
        layout->blockTableOffset = base + h.BlockTableOffset64();
        // An absent table is reported as 0 rather than as the base offset.
        layout->hetTableOffset = h.hetTableOffset != 0 ? base + h.hetTableOffset : 0;
        layout->betTableOffset = h.betTableOffset != 0 ? base + h.betTableOffset : 0;
    }
    return out;
}

// Writes in pieces of at most 1 GiB, because the length passed to Write is a signed 32-bit number.
// It stops at the first failed write and does not remove what was already written.
bool WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    Veltrane::File::StreamRecord* stream = nullptr;
    if (!Veltrane::File::Open(path.c_str(), 0x407, &stream)) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        const auto count = static_cast<int32_t>(std::min<size_t>(bytes.size() - at, 1u << 30));
        ok = Veltrane::File::Write(stream, bytes.data() + at, count);
        at += static_cast<size_t>(count);
    }
    // Close comes first in the condition so that the stream is closed even after a failed write; a
    // failed close also makes the result false.
    return Veltrane::File::Close(stream) && ok;
}

}  // namespace Veltrane::Tessary::Build
