// The repair-on-demand handler, the header and table repairs and the file-level repair.
#include "tessary/repair/RepairOnDemand.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/hash/Md5.h"
#include "foundation/logchannel/LogChannel.h"
#include "tessary/StreamingHooks.h"
#include "tessary/TessaryConfig.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/IOHandler.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/format/ArchiveFormat.h"
#include "tessary/format/ByteOrder.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

using System_Tessary::IOFileObject;

// Repairs damaged archive data by flagging its byte range remote in the streamed storage and,
// where a caller gives a buffer, reading the range again. The handler methods take one kind of
// damage each and work through MarkOffsetRemote, RepairChunk or RepairFile, which differ in the
// coordinates they accept. When RepairFile cannot flag a section it falls back to RepairCacheFile,
// which reads the copy after this archive and then removes the damaged member. RepairOpenFile
// treats a whole open file: it flags the stored range or, failing that, swaps the record to a
// later copy. InstallRepairOnDemand registers these entry points, and the report hooks are the
// state shared by all paths.
constexpr int kReadAttempts = 3;
// Size of one MD5. The digest arithmetic below multiplies by it, and the buffers compared with
// memcmp are exactly this long.
constexpr uint32_t kDigestSize = 16;
constexpr const char* kMD5BlockName = "Veltrane::Tessary::TsrRepairOnDemandErrorHandler::HandleMD5BlockError";
constexpr const char* kHeaderName =
    "Veltrane::Tessary::TsrRepairOnDemandErrorHandler::HandleTSRHeaderV3Error";
constexpr const char* kLoadAndVerifyName =
    "Veltrane::Tessary::TsrRepairOnDemandErrorHandler::HandleLoadAndVerify";

// Report callbacks, null until set, in which case the matching report is dropped. They are atomic
// because a repair may report on one thread while another installs hooks; the release stores pair
// with the acquire loads below.
std::atomic<void (*)(const char*, uint64_t, uint64_t)> g_detectedHook{nullptr};
std::atomic<void (*)(const char*, uint64_t, uint64_t)> g_succeededHook{nullptr};
std::atomic<void (*)(const char*, uint64_t, uint64_t, const char*)> g_failedHook{nullptr};

// The hook is loaded once into a local, so a concurrent reset to null cannot fall between the test
// and the call.
void Detected(const char* reason, uint64_t offset, uint64_t length) {
    if (const auto hook = g_detectedHook.load(std::memory_order_acquire)) hook(reason, offset, length);
}
// The hook gets a pointer into the caller's string, valid for the duration of the call; a hook
// that keeps the text must copy it.
void Succeeded(const std::string& context, uint64_t offset, uint64_t length) {
    if (const auto hook = g_succeededHook.load(std::memory_order_acquire))
        hook(context.c_str(), offset, length);
}
void Failed(const std::string& context, uint64_t offset, uint64_t length, const char* reason) {
    if (const auto hook = g_failedHook.load(std::memory_order_acquire))
        hook(context.c_str(), offset, length, reason);
}

// A null file or a file without an archive gives an empty string, so a report context can still be
// built for it.
std::string ArchiveNameOf(const IOFileObject* file) {
    return file != nullptr && file->archive != nullptr ? file->archive->name : std::string();
}
std::string FileNameOf(const IOFileObject* file) {
    return file != nullptr ? file->name : std::string();
}
// "A-%s;F-%s;", "S-A-%s;F-%s;" or "M-A-%s;F-%s;".
std::string Context(const char* prefix, const IOFileObject* file) {
    // With prefix "S-", archive "base" and file "a.txt" the result is "S-A-base;F-a.txt;". The two
    // temporary strings live until the end of this full expression, so their c_str pointers stay
    // valid while Format runs.
    return Format("%sA-%s;F-%s;", prefix, ArchiveNameOf(file).c_str(), FileNameOf(file).c_str());
}

// The container as its messages name it: the path of its stream, else its name.
std::string ContainerName(const HZFILERecord& container) {
    // The empty record has to be answered first, since both lines below dereference it. Callers
    // use this name in log lines before they have checked the container themselves.
    if (!container) return "<invalid handle>";
    if (container->stream != nullptr && container->stream->path != nullptr) return container->stream->path;
    return container->name;
}

// A streamed file whose storage can be rewritten.
bool IsRepairableStream(Veltrane::File::StreamRecord* stream) {
    // The null test comes first so that neither streaming call sees a null stream. Both remaining
    // conditions must hold: a plain file is refused, and so is a streamed file whose storage is
    // read-only.
    return stream != nullptr && IsStreamingFile(stream) && IsStreamingStorageWritable(stream);
}

void LogReadOnly(const std::string& description) {
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Could not repair because the storage file (\"%s\") is readonly.\n",
                          description.c_str());
}

// Flags [offset, offset + length) of the record's own coordinates (after its base offset) remote.
bool MarkRecordRemote(const HZFILERecord& record, uint64_t offset, uint64_t length) {
    // The caller's offset counts from the record's start, while the stream counts from its own, so
    // the base is added here and must not be added by callers too. A record with base 0x200 and
    // offset 0x40 flags stream position 0x240.
    if (!record || record->stream == nullptr) return false;
    return MarkStreamingDataRemote(record->stream, record->baseOffset + offset, length);
}

// The length goes in as the request and comes back as the amount read. A short read counts as
// failure, though the buffer may already have been partly overwritten.
bool ReadExactly(const HZFILERecord& record, void* buffer, uint64_t offset, uint32_t length) {
    uint32_t got = length;
    return record.Read(buffer, static_cast<int64_t>(offset), &got) && got == length;
}

// One digest per chunk, with the last partial chunk counted as a whole one. For 100000 bytes in
// chunks of 16384 the rounded-up division gives 7 chunks, hence 112 bytes of digests. A chunk size
// of zero yields 0 instead of dividing by zero.
uint64_t DigestAreaSize(uint64_t dataSize, uint32_t chunkSize) {
    return chunkSize == 0 ? 0 : (dataSize + chunkSize - 1) / chunkSize * kDigestSize;
}

// Compares the last four characters without regard to ASCII case and without using the locale:
// "Kick.WAV" and ".wav" match, "wav" is too short. RepairCacheFile uses the answer to choose
// deletion without reload.
bool EndsWithWav(const std::string& name) {
    if (name.size() < 4) return false;
    const char* tail = name.c_str() + name.size() - 4;
    const char* wav = ".wav";
    for (int i = 0; i < 4; ++i) {
        char c = tail[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wav[i]) return false;
    }
    return true;
}

// Reads exactly 16 bytes from the pointer and returns 32 lower-case hex digits, with "%02x"
// keeping the leading zero of small bytes.
std::string Hex(const uint8_t* digest) {
    std::string out;
    for (uint32_t i = 0; i < kDigestSize; ++i) out += Format("%02x", digest[i]);
    return out;
}

// The archive a member was found in, for removing it and opening the copy after it.
ArchiveHandle SourceHandle(const IOFileObject* file) {
    // A nonzero source archive takes precedence over the archive the file object points to. With
    // neither, the handle is 0. The file itself must not be null.
    if (file->sourceArchive != 0) return file->sourceArchive;
    return file->archive != nullptr ? file->archive->handle : 0;
}

}  // namespace

// --- the handler ------------------------------------------------------------------------------------------

bool TsrRepairOnDemandErrorHandler::HandleInitSectorTableError(IOFileObject* file, void* table,
                                                               uint64_t offset, uint32_t length) {
    Veltrane::Log::Printf(
        0, kRepairLogName, "Detected TSR sector table error: file = %s, offset = %lld, length = %d\n",
        DescribeFile(file).c_str(), static_cast<long long>(offset), static_cast<int>(length));
    if (file == nullptr || file->archive == nullptr) return false;
    const TsrArchive* archive = file->archive;
    // Archives with raw chunk MD5s are turned away here, before anything is flagged, so a sector
    // table repair never reaches the digest part of RepairFile.
    if (!archive->container || archive->HasRawChunkMD5()) return false;
    if (!IsRepairableStream(archive->container->stream)) {
        LogReadOnly(DescribeFile(file));
        return false;
    }
    // The table buffer is passed on as the target of the re-read, so a true result means it has
    // been filled again with the whole requested length. Its contents are not verified here.
    return RepairFile(file, table, offset, length);
}

// Repairs one chunk in two rounds, first the data and then its stored MD5, because either of them
// may be the damaged one. Each round flags the range remote and reads it again through the file's
// own readEntry. True means that both were read in full; the method does not compare them, so the
// new digest still has to be checked against the new data. On failure in the second round the
// chunk buffer already holds the new data while the digest is unchanged.
bool TsrRepairOnDemandErrorHandler::HandleMD5BlockError(IOFileObject* file, void* chunk, uint64_t dataSize,
                                                        uint32_t chunkIndex, uint32_t chunkSize,
                                                        uint32_t* length, uint8_t* digest) {
    const std::string description = DescribeFile(file);
    // The amount is captured before anything can change it, and a null length is tolerated up to
    // the check below so that the detection is still logged and reported.
    const uint32_t amount = length != nullptr ? *length : 0;
    Veltrane::Log::Printf(0, kRepairLogName, "Detected corruption in %s for MD5 block #%d, amount = %d\n",
                          description.c_str(), static_cast<int>(chunkIndex), static_cast<int>(amount));
    Detected("MD5block_corrupted", chunkIndex, amount);
    // Everything the two rounds dereference is checked together before any range is flagged. The
    // order matters: the handler must be known to be non-null before Lower() is called on it.
    if (file == nullptr || file->handler == nullptr || file->readEntry == nullptr || length == nullptr ||
        digest == nullptr ||
        !IsRepairableStream(file->handler->Lower() ? file->handler->Lower()->stream : nullptr)) {
        return false;
    }
    const std::string context = Context("M-", file);
    // The index is widened before the multiplication, because the product can pass 32 bits: chunk
    // 0x50000 of size 0x4000 starts at 0x140000000. The offset counts from the start of the file's
    // stored bytes, the coordinates MarkOffsetRemote expects.
    const uint64_t dataOffset = uint64_t{chunkIndex} * chunkSize;
    // Flagging must come before the read, so that the read below already meets the range as
    // remote. Only the chunk's actual amount is flagged, which can be less than chunkSize for the
    // last chunk.
    if (!MarkOffsetRemote(file, dataOffset, amount)) {
        Veltrane::Log::Printf(
            0, kRepairLogName,
            "MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
            description.c_str(), static_cast<int>(chunkIndex), static_cast<int>(amount));
        Failed(context, dataOffset, amount, "make_remote_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)", kMD5BlockName,
                         description.c_str(), static_cast<int>(chunkIndex), static_cast<int>(amount));
        return false;
    }
    uint32_t got = amount;
    // A short read is treated like a failed one, since a partial chunk could not match a digest of
    // the whole.
    if (!file->readEntry(file->handler.get(), chunk, dataOffset, &got) || got != amount) {
        Veltrane::Log::Printf(0, kRepairLogName,
                              "Failed to re-read data (file = %s, offset = %lld, length = %u)\n",
                              description.c_str(), static_cast<long long>(dataOffset), amount);
        Failed(context, dataOffset, amount, "read_data_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)", kMD5BlockName,
                         description.c_str(), static_cast<long long>(dataOffset), amount);
        return false;
    }
    *length = got;
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n",
                          description.c_str(), static_cast<long long>(dataOffset), amount);
    Succeeded(context, dataOffset, amount);
    // The digests follow directly after the file's data, 16 bytes for each chunk in chunk order.
    // With 100000 bytes of data the digest of chunk 3 lies at 100000 + 48 = 100048.
    const uint64_t digestOffset = dataSize + uint64_t{chunkIndex} * kDigestSize;
    if (!MarkOffsetRemote(file, digestOffset, kDigestSize)) {
        Veltrane::Log::Printf(
            0, kRepairLogName,
            "MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
            description.c_str(), static_cast<int>(chunkIndex), static_cast<int>(amount));
        Failed(context, digestOffset, kDigestSize, "make_remote_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                         kMD5BlockName, description.c_str(), static_cast<int>(chunkIndex),
                         static_cast<int>(amount));
        return false;
    }
    // The digest is read into a local first, so the caller's copy is replaced only after a
    // complete read.
    uint8_t fresh[kDigestSize];
    uint32_t digestGot = kDigestSize;
    if (!file->readEntry(file->handler.get(), fresh, digestOffset, &digestGot) || digestGot != kDigestSize) {
        Veltrane::Log::Printf(0, kRepairLogName,
                              "Failed to re-read MD5 (file = %s, offset = %lld, length = %u)\n",
                              description.c_str(), static_cast<long long>(digestOffset), kDigestSize);
        Failed(context, digestOffset, kDigestSize, "read_md5_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to re-read MD5 (file = %s, offset = %lld, length = %u)", kMD5BlockName,
                         description.c_str(), static_cast<long long>(digestOffset), kDigestSize);
        return false;
    }
    std::memcpy(digest, fresh, kDigestSize);
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n",
                          description.c_str(), static_cast<long long>(digestOffset), kDigestSize);
    Succeeded("MD5block_repaired", digestOffset, kDigestSize);
    return true;
}

bool TsrRepairOnDemandErrorHandler::HandleNonStreamableFileError(IOFileObject* file, void* buffer,
                                                                 uint64_t offset, uint32_t length) {
    return RepairCacheFile(file, buffer, offset, length);
}

// Flags the damaged range remote, then reads the header up to three times until one copy verifies.
// RepairChunk covers the whole given length, but only the first TSR_HEADER_SIZE_V3 bytes are read
// back, hence the minimum length. Each failed attempt adds an archive error, so errors may be
// queued even when a later attempt succeeds. After three failures the buffer may hold bytes that
// did not verify.
bool TsrRepairOnDemandErrorHandler::HandleTSRHeaderV3Error(const HZFILERecord& container, void* buffer,
                                                           uint64_t offset, uint32_t length) {
    const std::string name = ContainerName(container);
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Detected Tessary v3 header error: file = %s, offset = %lld, length = %d\n",
                          name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    if (length < TSR_HEADER_SIZE_V3 || buffer == nullptr || !RepairChunk(container, offset, length))
        return false;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (ReadExactly(container, bytes, offset, TSR_HEADER_SIZE_V3)) {
            uint8_t digest[kDigestSize];
            ComputeHeaderMD5(bytes, digest);
            // The two field checks stand beside the digest comparison, so a header is rejected for
            // an unsuitable value or a size below the v3 header even when its MD5 agrees.
            if (ReadU16(bytes + 0x0C) >= 2 && ReadU32(bytes + 4) >= TSR_HEADER_SIZE_V3 &&
                std::memcmp(digest, bytes + TSR_HEADER_MD5_OFFSET, kDigestSize) == 0) {
                Veltrane::Log::Printf(0, kRepairLogName,
                                      "Successfully re-read and verify the bad tsr header: file = %s, offset "
                                      "= %lld, length = %d\n",
                                      name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
                return true;
            }
        }
        PushArchiveError(
            ZFILE_ERROR_FILE_INVALID,
            "%s - Failed to re-read and verify the bad tsr header: file = %s, offset = %lld, length = %d",
            kHeaderName, name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
        Veltrane::Log::Printf(
            0, kRepairLogName,
            "Failed to re-read and verify the bad tsr header: file = %s, offset = %lld, length = %d\n",
            name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    }
    return false;
}

// Flags a table's range remote and re-reads it up to three times, accepting only bytes whose MD5
// equals the expected digest. The buffer must hold length bytes and expected 16. On false the
// buffer may contain the last unverified read and must not be used as the table.
bool TsrRepairOnDemandErrorHandler::HandleLoadAndVerify(const HZFILERecord& container, void* buffer,
                                                        uint64_t offset, uint32_t length,
                                                        const uint8_t* expected) {
    const std::string name = ContainerName(container);
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Detected Tessary B/H table error: file = %s, offset = %lld, length = %d\n",
                          name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    // The container is tested before the arguments, so a storage that cannot be rewritten is
    // logged as read-only whatever the buffer and digest are.
    if (!container || !IsRepairableStream(container->stream)) {
        LogReadOnly(name);
        return false;
    }
    if (buffer == nullptr || expected == nullptr || !RepairChunk(container, offset, length)) return false;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // A failed or short read skips the hash, since the buffer would hold an incomplete table.
        // Such an attempt is only logged; the archive error is pushed for a digest mismatch.
        if (ReadExactly(container, buffer, offset, length)) {
            uint8_t digest[kDigestSize];
            Veltrane::Hash::MD5(digest, buffer, length);
            if (std::memcmp(digest, expected, kDigestSize) == 0) {
                Veltrane::Log::Printf(0, kRepairLogName,
                                      "Successfully re-read and verify the bad section: file = %s, offset = "
                                      "%lld, length = %d\n",
                                      name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
                return true;
            }
            PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s - fail md5 verification %s %s", kLoadAndVerifyName,
                             Hex(expected).c_str(), Hex(digest).c_str());
        }
        Veltrane::Log::Printf(
            0, kRepairLogName,
            "Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
            name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    }
    return false;
}

// --- ranges -----------------------------------------------------------------------------------------------

bool MarkOffsetRemote(IOFileObject* file, uint64_t offset, uint32_t length) {
    const std::string description = DescribeFile(file);
    bool ok = false;
    // A negative base is refused before the cast, which would otherwise turn it into a huge
    // unsigned offset.
    if (file != nullptr && file->handler != nullptr && file->handler->BaseOffset() >= 0) {
        const HZFILERecord& lower = file->handler->Lower();
        ok = MarkRecordRemote(lower, static_cast<uint64_t>(file->handler->BaseOffset()) + offset, length);
    }
    if (ok) {
        Veltrane::Log::Printf(0, kRepairLogName,
                              "Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n",
                              description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
        return true;
    }
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Failed to mark data (file = %s, offset = %lld, length = %d) remote \n",
                          description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    PushArchiveError(
        ZFILE_ERROR_FILE_INVALID, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
        "MarkOffsetRemote", description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    return false;
}

// Flags a range given in the container's coordinates, not in those of a member. True means only
// that the range is now flagged; nothing is read here, so callers such as the header and table
// handlers re-read and verify on their own.
bool RepairChunk(const HZFILERecord& container, uint64_t offset, uint32_t length) {
    const std::string name = ContainerName(container);
    if (!container || !IsRepairableStream(container->stream)) {
        LogReadOnly(name);
        return false;
    }
    Veltrane::Log::Printf(0, kRepairLogName, "Detected bad section: file = %s, offset = %lld, length = %d\n",
                          name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    Detected("Section_corrupted", offset, length);
    // A container section belongs to no single member, so the file part stays empty, as in
    // "S-A-name;F-;".
    const std::string context = Format("S-A-%s;F-%s;", name.c_str(), "");
    if (MarkRecordRemote(container, offset, length)) {
        Veltrane::Log::Printf(0, kRepairLogName,
                              "Repaired bad section: file = %s, offset = %lld, length = %d\n", name.c_str(),
                              static_cast<long long>(offset), static_cast<int>(length));
        Succeeded(context, offset, length);
        return true;
    }
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Failed to repair bad section: file = %s, offset = %lld, length = %d\n",
                          name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    Failed(context, offset, length, "make_remote_error");
    PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                     "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                     "RepairChunk", name.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    return false;
}

// Flags a section of a member remote and re-reads it into the buffer, trying the read up to three
// times. The offset counts from the member's stored bytes, so it is used twice with different
// bases: the entry's stored offset in the container for flagging, the handler's base in the lower
// record for reading. The re-read is checked for length only.
bool RepairFile(IOFileObject* file, void* buffer, uint64_t offset, uint32_t length) {
    const std::string description = DescribeFile(file);
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Detected corruption of %s in section: offset = %lld, length = %d\n",
                          description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    Detected("Section_corrupted", offset, length);
    if (file == nullptr || file->archive == nullptr || !file->archive->container || file->handler == nullptr)
        return false;
    const TsrArchive* archive = file->archive;
    const uint64_t stored = file->entry.storedOffset;
    bool flagged = MarkRecordRemote(archive->container, stored + offset, length);
    // Where the archive keeps raw chunk MD5s, the member's whole digest area is flagged as well,
    // so that data and digests are fetched anew together. If this second step fails, the section
    // counts as not flagged even though its data part already is.
    if (flagged && archive->HasRawChunkMD5()) {
        const uint64_t dataSize = file->entry.storedSize;
        flagged = MarkRecordRemote(archive->container, stored + dataSize,
                                   DigestAreaSize(dataSize, archive->header.rawChunkSize));
    }
    // No failure is reported to the hook here, because RepairCacheFile carries on with the same
    // buffer and range and reports its own result.
    if (!flagged) {
        Veltrane::Log::Printf(0, kRepairLogName,
                              "Failed to make remote the section: file = %s, offset = %lld, length = %d\n",
                              description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
                         "RepairFile", description.c_str(), static_cast<long long>(offset),
                         static_cast<int>(length));
        return RepairCacheFile(file, buffer, offset, length);
    }
    Veltrane::Log::Printf(0, kRepairLogName,
                          "Successfully made remote the section: file = %s, offset = %lld, length = %d\n",
                          description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    const std::string context = Context("S-", file);
    const HZFILERecord& lower = file->handler->Lower();
    const int64_t base = file->handler->BaseOffset();
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // The base test sits inside the loop condition, so a handler with a negative base fails
        // every attempt without a read and ends in "read_error".
        if (base >= 0 && ReadExactly(lower, buffer, static_cast<uint64_t>(base) + offset, length)) {
            Veltrane::Log::Printf(
                0, kRepairLogName,
                "Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n",
                description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
            Succeeded(context, offset, length);
            return true;
        }
        PushArchiveError(ZFILE_ERROR_FILE_INVALID,
                         "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                         "RepairFile", description.c_str(), static_cast<long long>(offset),
                         static_cast<int>(length));
        Veltrane::Log::Printf(0, kRepairLogName,
                              "Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n",
                              description.c_str(), static_cast<long long>(offset), static_cast<int>(length));
    }
    Failed(context, offset, length, "read_error");
    return false;
}

// Replaces a member that cannot be flagged by the copy found after its archive: the requested
// range is read from that copy into the buffer, and the damaged member is then removed. A false
// result can still mean that the buffer was overwritten or, for WAV files, that the member was
// deleted.
bool RepairCacheFile(IOFileObject* file, void* buffer, uint64_t offset, uint32_t length) {
    if (file == nullptr || file->archive == nullptr) return false;
    // The name, handle and context are copied out before any removal, so the later steps and
    // messages do not depend on the file object.
    const std::string name = file->name;
    const ArchiveHandle handle = SourceHandle(file);
    const std::string context = Context("", file);
    if (EndsWithWav(name)) {
        // A cached sound is made again by its owner: it is only deleted.
        if (ZFileRemoveFile(handle, name.c_str()) != 0) {
            Veltrane::Log::Printf(0, kRepairLogName, "Deleted and skipped reloading cached WAV file %s\n",
                                  name.c_str());
        } else {
            PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s -  Failed to delete %s", "RepairCacheFile",
                             name.c_str());
        }
        // False even when the deletion worked, because the caller's buffer has not been filled.
        return false;
    }
    // The copy after this archive is opened and read before the damaged member is removed, so that a
    // failed reload loses nothing.
    HZFILERecord* replacement = nullptr;
    const int32_t opened =
        ZFileOpenFileEx(handle, name.c_str(), nullptr, ZFILE_OPEN_AFTER_ARCHIVE, &replacement, nullptr, -1);
    if (opened == ZFILE_OPEN_FAILED || replacement == nullptr) {
        Veltrane::Log::Printf(0, kRepairLogName, "Failed to reopen %s\n", name.c_str());
        Failed(context, offset, length, "open_file_error");
        return false;
    }
    // Starting from zero makes a read that never reports an amount count as short. The position,
    // the read and the full length must all succeed, and the replacement is closed in either case
    // before the result is examined.
    uint32_t got = 0;
    const bool read =
        ZFileSetPosition(replacement, static_cast<int64_t>(offset)) == static_cast<uint32_t>(offset) &&
        ZFileReadFile(replacement, buffer, length, &got) && got == length;
    (void)ZFileCloseFile(replacement);
    if (!read) {
        Veltrane::Log::Printf(0, kRepairLogName, "Failed to reload %s\n", name.c_str());
        Failed(context, offset, length, "read_file_error");
        return false;
    }
    // Zero means the removal failed. The buffer already holds good bytes by then, yet the repair
    // is reported as failed because the damaged member is still in the archive.
    if (ZFileRemoveFile(handle, name.c_str()) == 0) {
        Veltrane::Log::Printf(0, kRepairLogName, "Failed to delete %s\n", name.c_str());
        Failed(context, offset, length, "delete_file_error");
        PushArchiveError(ZFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", "RepairCacheFile",
                         name.c_str());
        return false;
    }
    Veltrane::Log::Printf(0, kRepairLogName, "Successfully deleted %s\n", name.c_str());
    Veltrane::Log::Printf(0, kRepairLogName, "Successfully reloaded %s\n", name.c_str());
    Succeeded(context, offset, length);
    return true;
}

// --- the file-level repair --------------------------------------------------------------------------------

bool RepairFileRange(IOFileObject* file) {
    if (file == nullptr) return false;
    const TsrArchive* archive = file->archive;
    uint64_t offset = file->entry.storedOffset;
    uint64_t size = file->entry.storedSize;
    bool ok = false;
    if (archive != nullptr && archive->HasRawChunkMD5())
        size += DigestAreaSize(size, archive->header.rawChunkSize);
    // A file with its own stream is flagged there directly at its stored offset. Otherwise the
    // archive's container is used, where MarkRecordRemote also adds the container's base. With
    // neither, the result stays false.
    if (file->stream != nullptr) {
        ok = MarkStreamingDataRemote(file->stream, offset, size);
    } else if (archive != nullptr && archive->container) {
        ok = MarkRecordRemote(archive->container, offset, size);
    }
    Veltrane::Log::Printf(0, kRepairLogName, "Repair of %s: %s, %lld, %lld\n", file->name.c_str(),
                          ok ? "success" : "failed", static_cast<long long>(file->entry.storedOffset),
                          static_cast<long long>(file->entry.storedSize));
    return ok;
}

// Removes the damaged member and makes the caller's record refer to the copy after its archive.
// The record must be non-empty, which RepairOpenFile checks beforehand. When the result is false
// the record still refers to the old file.
bool PurgeFileCache(HZFILERecord* record) {
    IOFileObject* file = record->Get();
    TsrArchive* archive = file->archive;
    // Either flag is enough to permit removal; with neither, the member stays untouched.
    if (archive == nullptr || (archive->flags & (ARCHIVE_WRITABLE | ARCHIVE_REMOVE_UNPREPARED)) == 0)
        return false;
    const std::string name = file->name;
    const ArchiveHandle handle = SourceHandle(file);
    uint8_t md5[16];
    std::memcpy(md5, file->entry.md5, sizeof md5);
    // An entry whose MD5 bytes are all zero is opened by name alone; otherwise the digest goes
    // along with the request.
    const bool hasMD5 = std::any_of(md5, md5 + sizeof md5, [](uint8_t b) { return b != 0; });
    // The copy after this archive is opened first: when there is none the member stays.
    HZFILERecord* replacement = nullptr;
    const int32_t opened = ZFileOpenFileEx(handle, name.c_str(), hasMD5 ? md5 : nullptr,
                                           ZFILE_OPEN_AFTER_ARCHIVE, &replacement, nullptr, -1);
    if (opened == ZFILE_OPEN_FAILED || replacement == nullptr) return false;
    // The removal comes before the record is reassigned, so a failure can simply close the
    // replacement and leave the caller's file as it was. After the move below, the file pointer
    // taken at the top must not be used again.
    const bool removed = ZFileRemoveFile(handle, name.c_str()) != 0;
    Veltrane::Log::Printf(0, kRepairLogName, "Cache Purge of %s: %s\n", name.c_str(),
                          removed ? "success" : "failed");
    if (!removed) {
        (void)ZFileCloseFile(replacement);
        return false;
    }
    *record = std::move(*replacement);
    (void)ZFileCloseFile(replacement);
    return true;
}

// Repairs a whole open file, first by flagging its range and only then by purging the member. It
// refuses when repair is disabled in the configuration or when the file's patch chain is
// incomplete.
bool RepairOpenFile(HZFILERecord* record) {
    if (record == nullptr || !*record) return false;
    if (GetTessaryConfig().repairDisabled != 0) return false;
    IOFileObject* file = record->Get();
    if (file->patchChainComplete == 0) {
        Veltrane::Log::Printf(0, kRepairLogName, "Repair of %s: failed due to incomplete patch chain.\n",
                              file->name.c_str());
        return false;
    }
    // PurgeFileCache may put another file object behind the record, so the flag is set through the
    // record and not through the earlier pointer. A failed repair returns before that and leaves
    // repairAttempted unchanged.
    if (!RepairFileRange(file) && !PurgeFileCache(record)) return false;
    (*record)->repairAttempted = 1;
    return true;
}

// --- installation -----------------------------------------------------------------------------------------

void SetRepairReportHooksForTesting(const RepairReportHooks& hooks) {
    g_detectedHook.store(hooks.detected, std::memory_order_release);
    g_succeededHook.store(hooks.succeeded, std::memory_order_release);
    g_failedHook.store(hooks.failed, std::memory_order_release);
}

namespace {

// The length is fixed to the v3 header size, the smallest HandleTSRHeaderV3Error accepts. The
// adapters in this group turn an archive into its container and answer false for a null archive.
bool HookRepairHeaderV3(TsrArchive* archive, uint64_t position, uint8_t* bytes) {
    return archive != nullptr && TsrRepairOnDemandErrorHandler::HandleTSRHeaderV3Error(
                                     archive->container, bytes, position, TSR_HEADER_SIZE_V3);
}
bool HookRepairChunk(TsrArchive* archive, uint64_t offset, uint32_t length) {
    return archive != nullptr && RepairChunk(archive->container, offset, length);
}
// The hook takes the offset and length before the buffer, while the handler takes the buffer
// first, so the arguments are reordered here.
bool HookLoadAndVerify(TsrArchive* archive, uint64_t offset, uint32_t length, uint8_t* bytes,
                       const uint8_t* md5) {
    return archive != nullptr &&
           TsrRepairOnDemandErrorHandler::HandleLoadAndVerify(archive->container, bytes, offset, length, md5);
}
std::unique_ptr<TsrErrorHandler> MakeHandler() {
    return std::make_unique<TsrRepairOnDemandErrorHandler>();
}

}  // namespace

void InstallRepairOnDemand() {
    // The structure is filled by position, so this order must match the order of its fields.
    // RepairOpenFile is passed directly because it takes a file record and needs no adapter.
    InstallRepairHooks(RepairHooks{&MakeHandler, &HookRepairHeaderV3, &HookRepairChunk, &HookLoadAndVerify,
                                   &RepairOpenFile});
}

}  // namespace Veltrane::Tessary
