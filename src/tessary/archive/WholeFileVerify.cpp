// Whole-file CRC32 and MD5: followed as bytes pass, compared or stored when the last byte has passed.
#include "tessary/archive/WholeFileVerify.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "tessary/TessaryConfig.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/util/Diagnostics.h"

namespace System_Tessary {

namespace {

using Veltrane::Tessary::TsrArchive;

// Open flag of a file being written.
constexpr uint32_t kOpenWriting = 0x4;
constexpr uint32_t kAttributesCrc32 = 0x1;
constexpr uint32_t kAttributesMd5 = 0x4;

// The mode is chosen in VerifyOpen and drops to None once the last byte has been handled or a
// mismatch has been reported. A mismatch that the caller may retry keeps Compare.
enum class VerifyMode { None, Compare, Store };

// One per open file, made by VerifyOpen, kept in the file's verifyState and freed by VerifyClose.
// The digests cover exactly the bytes from 0 up to verified, so bytes must be added in order and
// without gaps.
struct WholeFileState {
    VerifyMode mode = VerifyMode::None;
    bool followCrc = false;
    bool followMd5 = false;
    uint32_t crc = 0;
    Veltrane::Hash::MD5Context md5{};
    uint64_t verified = 0;
    uint64_t total = 0;
};

WholeFileState* StateOf(const IOStackOperation* op) {
    return static_cast<WholeFileState*>(op->file->verifyState);
}

void Restart(WholeFileState& state) {
    state.crc = 0;
    Veltrane::Hash::MD5Init(&state.md5);
    state.verified = 0;
}

// Applies `change` to the archive's entry of the file's block index (and the BET columns).
template <class Change>
void UpdateArchiveEntry(IOFileObject* file, Change change) {
    // The change applies to the block entry only. The BET columns are copied from file->entry, so
    // a caller must update file->entry first or the old values are written there.
    TsrArchive* archive = file->archive;
    if (archive == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    if (file->blockIndex < archive->blockEntries.size()) change(archive->blockEntries[file->blockIndex]);
    if (archive->bet != nullptr) {
        Veltrane::Tessary::BetTable& bet = *archive->bet;
        const uint32_t i = file->blockIndex;
        if (bet.hasCheck && i < bet.check.size()) bet.check[i] = file->entry.checkFlag;
        if (bet.hasCrc32 && i < bet.crc32.size()) bet.crc32[i] = file->entry.crc32;
        // The index is widened before the arithmetic so that a large one cannot wrap. Entry 2
        // needs 48 bytes in the column and fills bytes 32 to 47.
        if (bet.hasMd5 && (uint64_t{i} + 1) * 16 <= bet.md5.size())
            std::memcpy(&bet.md5[i * 16ull], file->entry.md5, 16);
    }
}

// Writes the finished digests to file->entry first, then through UpdateArchiveEntry to the
// archive's tables. Digests that were not followed keep their old value in the block entry.
// MD5Final ends the running context, so this runs once and Follow then sets the mode to None.
void Store(IOFileObject* file, WholeFileState& state) {
    if (state.followCrc) file->entry.crc32 = state.crc;
    if (state.followMd5) Veltrane::Hash::MD5Final(&state.md5, file->entry.md5);
    const Veltrane::Tessary::FileBlockEntry entry = file->entry;
    const bool crc = state.followCrc;
    const bool md5 = state.followMd5;
    UpdateArchiveEntry(file, [&](Veltrane::Tessary::FileBlockEntry& e) {
        if (crc) e.crc32 = entry.crc32;
        if (md5) std::memcpy(e.md5, entry.md5, 16);
    });
}

// False fails the read that brought the last byte.
bool Compare(IOFileObject* file, WholeFileState& state, bool wholeInOneRead) {
    uint8_t digest[16];
    Veltrane::Hash::MD5Context copy = state.md5;
    Veltrane::Hash::MD5Final(&copy, digest);
    if (std::memcmp(digest, file->entry.md5, 16) == 0) {
        // Only a match ends the checks: a file that failed is compared again by later opens.
        file->entry.checkFlag = 0;
        UpdateArchiveEntry(file, [](Veltrane::Tessary::FileBlockEntry& e) { e.checkFlag = 0; });
        return true;
    }
    // A retry helps only when one read brought the whole file, because the same read then supplies
    // every byte again from offset 0. For a 4096-byte file read in two halves, repeating the
    // second half would leave bytes 0 to 2047 out of the restarted digest.
    if (file->repairAttempted == 0 && wholeInOneRead) {
        Restart(state);  // the caller's retry and repair run next
        return false;
    }
    state.mode = VerifyMode::None;  // reported: nothing to resume
    const std::string report = BuildVerifyReport(file, digest, state.total);
    // The report is a local string, so a callback that wants to keep it must copy it.
    if (const auto callback = Veltrane::Tessary::GetTessaryConfig().verificationFailureCallback) {
        callback(file->name.c_str(), report.c_str());
    }
    return false;
}

// Adds the part of [offset, offset + length) beyond the verified position; false when the finish failed.
bool Follow(IOFileObject* file, WholeFileState& state, uint64_t offset, const uint8_t* data, uint64_t length,
            bool wholeInOneRead) {
    // Bytes already counted are not added twice, and a read that starts past the verified position
    // is let through unchecked. A call with no bytes also ends here.
    if (state.mode == VerifyMode::None || offset > state.verified || offset + length <= state.verified)
        return true;
    // With 1000 bytes verified, a read of 600 at offset 800 skips 200 bytes, adds 400 and moves
    // the verified position to 1400.
    const uint64_t skip = state.verified - offset;
    const uint64_t added = length - skip;
    if (state.followCrc) state.crc = static_cast<uint32_t>(crc32_z(state.crc, data + skip, added));
    if (state.followMd5) Veltrane::Hash::MD5Update(&state.md5, data + skip, added);
    if (state.verified + added >= state.total) {
        const bool ok = state.mode == VerifyMode::Store ? (Store(file, state), true)
                                                        : Compare(file, state, wholeInOneRead);
        // Returns before verified is advanced, so the zero set by Restart stands and a retry
        // begins at the first byte.
        if (!ok) return false;
        state.mode = VerifyMode::None;  // done: later reads pass unchecked
    }
    state.verified += added;
    return true;
}

// Reads the gap before a read from the layer below, when it is small, so that the file stays followed.
void CatchUp(const IOLayerTable* table, const IOStackOperation* op, WholeFileState& state, uint64_t offset) {
    if (state.mode == VerifyMode::None || offset <= state.verified) return;
    const uint64_t gap = offset - state.verified;
    // A gap is read if it is at most 1024 bytes or at most a tenth of the file. In a file of
    // 100000 bytes a gap of 5000 is read in five pieces and one of 20000 is left. The verified
    // position then stays where it is, and a later read that reaches it can continue from there.
    if (gap > kVerifyCatchUpPiece && gap > state.total / 10) return;  // left unverified
    uint8_t piece[kVerifyCatchUpPiece];
    // The extra reads share the caller's file object, so its position is saved here and put back
    // after the loop.
    const uint64_t position = op->file->position;
    while (state.verified < offset) {
        // Works on a copy, so the caller's buffer, offset and length stay as the finished read
        // left them.
        IOStackOperation sub = *op;
        sub.operation = IO_READ;
        sub.data = piece;
        sub.offset = static_cast<int64_t>(state.verified);
        sub.length = static_cast<uint32_t>(std::min<uint64_t>(kVerifyCatchUpPiece, offset - state.verified));
        // A failed or empty read must end the loop, since verified would no longer move. The
        // caller's own read is not failed by this; Follow then meets a gap and ignores it.
        if (!PassDown(table, &sub) || sub.length == 0) break;
        if (!Follow(op->file, state, state.verified, piece, sub.length, false)) break;
    }
    op->file->position = position;
}

// Continues a comparison that VerifyClose left unfinished. The search runs from the newest record,
// and the one used is removed, so two opens cannot both resume from it.
void RestoreResumeRecord(IOFileObject* file, WholeFileState& state) {
    TsrArchive* archive = file->archive;
    if (archive == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(archive->lock);
    auto& records = archive->resumeRecords;
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->blockIndex != file->blockIndex) continue;
        state.verified = it->verifiedPosition;
        state.md5 = it->md5;
        state.crc = it->crc32;
        // Erase needs a forward iterator, and base() of the next reverse position points at the
        // element found. The iterators are invalid afterwards, hence the immediate return.
        records.erase(std::next(it).base());
        return;
    }
}

bool VerifyOpen(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    auto* state = new (std::nothrow) WholeFileState();
    if (state == nullptr) return false;
    IOFileObject* file = op->file;
    // Must come before RestoreResumeRecord, which overwrites the fresh digest and position with
    // the recorded ones.
    Restart(*state);
    state->total = file->entry.fileSize;
    const Veltrane::Tessary::TessaryConfig& config = Veltrane::Tessary::GetTessaryConfig();
    // A match clears checkFlag in the archive's entry, so a later open that takes its entry from
    // there is not compared again.
    if (config.verificationMode != 0 && file->entry.checkFlag != 0 && !(op->flags & kOpenWriting)) {
        state->mode = VerifyMode::Compare;
        state->followMd5 = true;
        RestoreResumeRecord(file, *state);
    } else if (file->archive != nullptr) {
        const uint32_t attributes = file->archive->attributesFlags;
        state->followCrc = (attributes & kAttributesCrc32) != 0;
        state->followMd5 = (attributes & kAttributesMd5) != 0;
        if (state->followCrc || state->followMd5) state->mode = VerifyMode::Store;
    }
    file->verifyState = state;
    return true;
}

bool VerifyRead(const IOLayerTable* table, IOStackOperation* op) {
    WholeFileState* state = StateOf(op);
    // Taken before the call because the lower layers receive the same operation and may change it.
    const int64_t offset = op->offset;
    if (!PassDown(table, op)) return false;
    if (state == nullptr || offset < 0) return true;
    CatchUp(table, op, *state, static_cast<uint64_t>(offset));
    // The length is tested after the lower layers have run, so it is the count they report.
    const bool whole = offset == 0 && op->length == state->total;
    if (Follow(op->file, *state, static_cast<uint64_t>(offset), static_cast<const uint8_t*>(op->data),
               op->length, whole)) {
        return true;
    }
    // A failed check hands over no bytes, even though the buffer has been filled.
    op->length = 0;
    return false;
}

bool VerifyWrite(const IOLayerTable* table, IOStackOperation* op) {
    WholeFileState* state = StateOf(op);
    // The position is read before the write is passed down, since it must name where these bytes
    // begin and not where they end.
    const uint64_t position = op->file->position;
    const uint32_t length = op->length;
    if (!PassDown(table, op)) return false;
    if (state != nullptr)
        (void)Follow(op->file, *state, position, static_cast<const uint8_t*>(op->data), length, false);
    return true;
}

// The new size decides which byte Follow treats as the last, so it must be set before that byte
// arrives. Digests already gathered are kept.
bool VerifySetSize(const IOLayerTable* table, IOStackOperation* op) {
    if (!PassDown(table, op)) return false;
    if (WholeFileState* state = StateOf(op); state != nullptr && op->size >= 0) {
        state->total = static_cast<uint64_t>(op->size);
    }
    return true;
}

// Takes ownership of the state and clears the file's pointer before the lower layers close. An
// unfinished comparison leaves a resume record, while unfinished digests in Store mode are
// dropped, so a partial value never reaches the tables.
bool VerifyClose(const IOLayerTable* table, IOStackOperation* op) {
    std::unique_ptr<WholeFileState> state(StateOf(op));
    op->file->verifyState = nullptr;
    IOFileObject* file = op->file;
    if (state != nullptr && state->mode == VerifyMode::Compare && state->verified > 0 &&
        state->verified < state->total && file->archive != nullptr) {
        std::lock_guard<std::recursive_mutex> guard(file->archive->lock);
        file->archive->resumeRecords.push_back({file->blockIndex, state->verified, state->md5, state->crc});
    }
    return PassDown(table, op);
}

// A view is written as its name, a hash sign and its root path, for example "data#locale".
std::string ChainLine(const TsrArchive* archive) {
    if (archive == nullptr || archive->isFolder) return "<<Direct File>>\n";
    if (archive->IsView())
        return Veltrane::Tessary::Format("%s#%s\n", archive->name.c_str(), archive->rootPath.c_str());
    return archive->name + "\n";
}

}  // namespace

std::string BuildVerifyReport(const IOFileObject* file, const uint8_t md5[16], uint64_t total) {
    // One byte longer than the digits and zeroed, so the text is terminated when it is joined to
    // the rest. A size of 1234 without streaming continues it with " 1234 0".
    char hex[Veltrane::String::kDigestHexLength + 1] = {};
    (void)Veltrane::String::DigestToHex(hex, md5);
    const bool streaming = Veltrane::Tessary::GetTessaryConfig().streamingEnabled != 0;
    std::string report =
        hex + Veltrane::Tessary::Format(" %lld %d\n", static_cast<long long>(total), streaming ? 1 : 0);
    report += ChainLine(file->archive);
    if (file->sourceArchivePtr != nullptr && file->sourceArchivePtr != file->archive) {
        report += ChainLine(file->sourceArchivePtr);
    }
    if (file->patchChainComplete == 0) report += "<<Broken Delta File Found>>\n";
    // Cuts at a fixed length, which can fall in the middle of a line.
    if (report.size() > kVerifyReportLimit) report.resize(kVerifyReportLimit);
    return report;
}

// The table is built on the first call and shared by every file. It holds no file's progress; that
// stays in verifyState.
const IOLayerTable& GetWholeFileVerifyLayer() {
    static const IOLayerTable table = MakeLayerTable(IO_LAYER_WHOLE_FILE_VERIFY, "WholeFileVerify",
                                                     {{IO_OPEN, VerifyOpen},
                                                      {IO_CLOSE, VerifyClose},
                                                      {IO_READ, VerifyRead},
                                                      {IO_WRITE, VerifyWrite},
                                                      {IO_SET_SIZE, VerifySetSize}});
    return table;
}

}  // namespace System_Tessary
