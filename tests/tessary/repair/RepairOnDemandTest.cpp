// Repair on demand over a stand-in streaming layer: the container is a disk file, and flagging a range
// remote plays the later download (the right bytes come back), a refusal, or a server that lacks them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/logchannel/LogChannel.h"
#include "tessary/ExtensionPoints.h"
#include "tessary/StreamingHooks.h"
#include "tessary/TessaryConfig.h"
#include "tessary/TessaryTestSupport.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/MD5VerifyData.h"
#include "tessary/repair/RepairOnDemand.h"

namespace tessary_test {
namespace {

// Three full chunks and a 500-byte tail make the member 12788 bytes long, so it has four raw-chunk
// digests, the last over a short chunk. Damage meant for block #1 has to land at member offsets
// 4096 to 8191.
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kFileSize = 3 * kChunk + 500;
constexpr const char* kMember = "data\\chunked.bin";

// What flagging a range remote does to the container on disk.
enum class Fetch { Restore, Refuse, Truncate };

// All state is static because the streaming hooks are plain function pointers with no context
// argument. The fixture therefore has to set every field again before a test, or one test's
// choices would leak into the next.
struct StandIn {
    static inline std::string s_path;
    // The intact container image, which plays the server's copy. Restore copies from it, and
    // Damage works on a copy of it, so it has to match the layout of the file at s_path.
    static inline std::vector<uint8_t> s_good;
    static inline Fetch s_data = Fetch::Restore;     // ranges before the digests
    static inline Fetch s_digests = Fetch::Restore;  // ranges from the digests on
    // A container offset, not a member offset. A marked range is classed by its first byte alone:
    // at or above this value s_digests decides, below it s_data does.
    static inline uint64_t s_digestStart = 0;
    static inline bool s_writable = true;
    // Each requested range as (first, count) in container offsets, in call order.
    static inline std::vector<std::pair<uint64_t, uint64_t>> s_marked;

    static bool Streamed(Veltrane::File::StreamRecord*) { return true; }
    static bool Writable(Veltrane::File::StreamRecord*) { return s_writable; }
    static bool MarkRemote(Veltrane::File::StreamRecord*, uint64_t first, uint64_t count) {
        // Recorded before the outcome is chosen, so a refused request is counted too. Tests rely
        // on this to tell "asked and refused" from "not asked at all".
        s_marked.emplace_back(first, count);
        const Fetch fetch = first >= s_digestStart ? s_digests : s_data;
        if (fetch == Fetch::Refuse) return false;
        if (fetch == Fetch::Truncate) {
            // The call claims success but cuts the container at the start of the range, so the
            // later re-read finds no bytes there. Everything behind the range is lost as well,
            // until Damage writes the whole file again.
            std::filesystem::resize_file(s_path, first);
            return true;
        }
        // Opening with in and out together keeps the existing contents; out alone would empty the
        // container. Only the requested range is overwritten, so damage outside it survives.
        std::fstream out(s_path, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(first));
        // A request may run past the end of the image, for instance a header search window larger
        // than a small archive. The clamp keeps the copy inside s_good.
        const uint64_t end = std::min<uint64_t>(first + count, s_good.size());
        out.write(reinterpret_cast<const char*>(s_good.data() + first),
                  static_cast<std::streamsize>(end - first));
        return out.good();
    }
};

std::vector<std::string> Lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool EndsWith(const std::string& line, const std::string& tail) {
    // The size test must come first: with a shorter line the unsigned subtraction would wrap and
    // compare would throw. Matching only the tail leaves the tests independent of whatever the log
    // puts in front of its message.
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

// Gives each test a fresh version 3 archive with one member and raw-chunk digests, a streaming
// layer that restores everything, and an open log channel. Settings and hooks are process-wide, so
// SetUp puts them into a known state instead of relying on what an earlier test left.
class RepairOnDemand : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before it is overwritten, so that TearDown can give later tests the value this one
        // found.
        m_savedDisabled = GetTessaryConfig().repairDisabled;
        GetTessaryConfig().repairDisabled = 0;
        InstallRepairOnDemand();
        // The current hooks are copied and one entry is replaced, so the other verification hooks
        // installed by then stay in place. Without the chunk verifier a damaged block would not be
        // noticed by a read, and no repair would start.
        VerificationHooks verification = GetVerificationHooks();
        verification.attachChunkVerifier = &System_Tessary::AttachMD5Verifier;
        InstallVerificationHooks(verification);
        // The initializer is positional: the null entries hold the places of hooks these tests do
        // not supply, so the order must follow the declaration of StreamingHooks.
        InstallStreamingHooks(StreamingHooks{&StandIn::Streamed, nullptr, nullptr, &StandIn::MarkRemote,
                                             nullptr, &StandIn::Writable});
        StandIn::s_data = StandIn::s_digests = Fetch::Restore;
        StandIn::s_writable = true;
        StandIn::s_marked.clear();
        Veltrane::Log::detail::ResetForTesting();
        Veltrane::Log::ChannelSettings settings;
        settings.mode = "a";
        // The path is kept in a member because baseDirectory is only a pointer; a temporary string
        // would be gone by the time ConfigureChannel reads it.
        m_logFolder = m_logs.path().string();
        settings.baseDirectory = m_logFolder.c_str();
        ASSERT_TRUE(Veltrane::Log::ConfigureChannel(0, settings));

        m_data = Pattern(kFileSize, 5);
        Build::ArchivePlan plan;
        plan.version = 3;
        plan.rawChunkSize = kChunk;
        plan.files = {File(kMember, m_data)};
        // Building also fills m_layout, whose offsets the tests use to aim damage and predict
        // ranges, so the plan and the expectations cannot drift apart.
        StandIn::s_good = Build::BuildArchive(plan, &m_layout);
        m_path = WriteArchive(m_dir, "chunked.tsr", StandIn::s_good);
        StandIn::s_path = m_path;
        // The digests directly follow the member's 12788 stored bytes, so this is where its data
        // ends in the container.
        StandIn::s_digestStart = m_layout.fileOffsets[0] + kFileSize;
    }
    void TearDown() override {
        ResetStreamingHooks();
        Veltrane::Log::detail::ResetForTesting();
        GetTessaryConfig().repairDisabled = m_savedDisabled;
    }

    // Starts from the good image each time and rewrites the whole file, which also undoes earlier
    // damage or truncation. The offset is in the container, and XOR with a non-zero value
    // guarantees that the byte really changes.
    void Damage(uint64_t at) {
        std::vector<uint8_t> bytes = StandIn::s_good;
        bytes[at] ^= 0x21;
        ASSERT_TRUE(Build::WriteFileBytes(m_path, bytes));
    }
    // The repair log, read after its file was closed.
    std::vector<std::string> Log() {
        // Resetting closes the log so that its text is on disk, but it also drops the channel's
        // configuration. A test that wants more lines after this call has to run ConfigureChannel
        // again.
        Veltrane::Log::detail::ResetForTesting();
        return Lines(std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log");
    }
    // Opens the archive anew for each call, so nothing held by an earlier handle can hide damage
    // just made on disk. It answers true only when the full 12788 bytes were read; a short read
    // counts as failure.
    bool ReadMember(std::vector<uint8_t>* out) {
        OpenedArchive opened(m_path);
        if (!opened.ok()) return false;
        HZFILERecord* file = nullptr;
        if (ZFileOpenFile(opened.handle(), kMember, 0, &file) != ZFILE_OPENED_FROM_ARCHIVE) return false;
        out->assign(kFileSize, 0);
        uint32_t got = 0;
        // Through the file's stack: the file calls' own retries (the file-level repair) stay out.
        got = kFileSize;
        // The count goes in as the wanted length and comes back as the length delivered, so both
        // the result and the count have to be checked.
        const bool ok = file->Read(out->data(), 0, &got) && got == kFileSize;
        (void)ZFileCloseFile(file);
        return ok;
    }
    // The form in which the repair log names a member: container path, " # ", member name.
    std::string Described() const { return m_path + " # " + kMember; }

    testing_support::TempDir m_dir;
    testing_support::TempDir m_logs;
    std::string m_logFolder;
    std::string m_path;
    std::vector<uint8_t> m_data;
    Build::BuildLayout m_layout;
    uint8_t m_savedDisabled = 1;
};

// Walks the repair of one damaged block through every point where it can stop. The order under
// test is: mark the data, read it again, mark its digest, read that again. Each failing case ends
// the expected log at its own step, which shows that no later step was tried.
TEST_F(RepairOnDemand, ChunkRepairStepsTheirLinesAndAnswers) {
    const std::string file = Described();
    // Offsets in these log lines count from the start of the member, unlike the container offsets
    // that MarkRemote receives.
    const std::string data = "(file = " + file + ", offset = 4096, length = 4096)";
    // Digests are 16 bytes each and follow the data, so block #1 has its digest at 12788 + 16 =
    // 12804. The 16 skipped bytes are the digest of block #0.
    const std::string digest =
        "(file = " + file + ", offset = " + std::to_string(kFileSize + 16) + ", length = 16)";
    struct Case {
        const char* label;
        Fetch data;
        Fetch digests;
        bool writable;
        bool readOk;
        std::vector<std::string> lines;  // the log after the detection line
    };
    const std::vector<Case> cases = {
        {"fetched again",
         Fetch::Restore,
         Fetch::Restore,
         true,
         true,
         {"Succeeded to mark data " + data + " remote ", "Succeeded to re-read data " + data,
          "Succeeded to mark data " + digest + " remote ", "Succeeded to re-read MD5 " + digest}},
        {"data not flagged",
         Fetch::Refuse,
         Fetch::Restore,
         true,
         false,
         {"Failed to mark data " + data + " remote ",
          "MarkOffsetRemote failed to mark the data as remote (file = " + file +
              ", block #1, amount = 4096)"}},
        {"data not served",
         Fetch::Truncate,
         Fetch::Restore,
         true,
         false,
         {"Succeeded to mark data " + data + " remote ", "Failed to re-read data " + data}},
        {"digest not flagged",
         Fetch::Restore,
         Fetch::Refuse,
         true,
         false,
         {"Succeeded to mark data " + data + " remote ", "Succeeded to re-read data " + data,
          "Failed to mark data " + digest + " remote ",
          "MarkOffsetRemote failed to mark the MD5 as remote (file = " + file +
              ", block #1, amount = 4096)"}},
        {"digest not served",
         Fetch::Restore,
         Fetch::Truncate,
         true,
         false,
         {"Succeeded to mark data " + data + " remote ", "Succeeded to re-read data " + data,
          "Succeeded to mark data " + digest + " remote ", "Failed to re-read MD5 " + digest}},
        {"storage read-only", Fetch::Restore, Fetch::Restore, false, false, {}},
    };
    // The read-only case expects no line after the detection: the damage is still noticed, but
    // with storage that cannot be written nothing is marked and the read fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Byte 10 of the second chunk. Block #0 still verifies, so exactly one detection, for
        // block #1, is expected. Rewriting the file also repairs what a truncating case did
        // before.
        Damage(m_layout.fileOffsets[0] + kChunk + 10);
        (void)Log();
        // The Log call before this is made for its side effect of closing the file. The channel
        // appends, so without the removal the lines of earlier cases would be counted in this one.
        std::filesystem::remove(std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log");
        Veltrane::Log::ChannelSettings settings;
        settings.mode = "a";
        settings.baseDirectory = m_logFolder.c_str();
        ASSERT_TRUE(Veltrane::Log::ConfigureChannel(0, settings));
        StandIn::s_data = c.data;
        StandIn::s_digests = c.digests;
        StandIn::s_writable = c.writable;
        // The error chain belongs to the thread and would otherwise still hold the entry of an
        // earlier failed case, letting the ChainHas check pass for the wrong reason.
        Veltrane::File::ClearThreadErrorState();
        std::vector<uint8_t> out;
        EXPECT_EQ(ReadMember(&out), c.readOk);
        if (c.readOk) {
            EXPECT_EQ(out, m_data);
        }
        // Error 1006 is expected from the repair steps themselves; the read-only case is left out
        // of this check.
        if (!c.readOk && c.writable) {
            EXPECT_TRUE(ChainHas("TsrRepairOnDemandErrorHandler::HandleMD5BlockError", 1006));
        }
        const std::vector<std::string> lines = Log();
        // The extra line is the detection, which comes first in every case and so is not listed in
        // the table.
        ASSERT_EQ(lines.size(), c.lines.size() + 1);
        EXPECT_TRUE(EndsWith(lines[0], "Detected corruption in " + file + " for MD5 block #1, amount = 4096"))
            << lines[0];
        for (size_t i = 0; i < c.lines.size(); ++i)
            EXPECT_TRUE(EndsWith(lines[i + 1], c.lines[i])) << lines[i + 1];
    }
}

// Damages a part of the container that is needed for opening, then checks whether the open
// succeeds and what was logged. The first line must name the detected fault; the outcome may stand
// on any line, because the number of lines in between is not fixed here.
TEST_F(RepairOnDemand, DamagedHeaderAndTableAreFetchedAgainWhenOpening) {
    const std::string name = m_path;
    struct Case {
        const char* label;
        // A container offset: 0x40 lies inside the 208-byte header, table + 3 inside the hash
        // table, and 1 within the first bytes, by which a header is recognised.
        uint64_t damage;
        uint32_t flags;  // of the open
        Fetch fetch;
        bool opens;
        std::string detected;
        std::string last;
    };
    const uint64_t table = m_layout.hashTableOffset;
    const std::vector<Case> cases = {
        {"header", 0x40, 0, Fetch::Restore, true,
         "Detected Tessary v3 header error: file = " + name + ", offset = 0, length = 208",
         "Successfully re-read and verify the bad tsr header: file = " + name + ", offset = 0, length = 208"},
        {"header not flagged", 0x40, 0, Fetch::Refuse, false,
         "Detected Tessary v3 header error: file = " + name + ", offset = 0, length = 208",
         "Failed to repair bad section: file = " + name + ", offset = 0, length = 208"},
        {"hash table", table + 3, 0, Fetch::Restore, true,
         "Detected Tessary B/H table error: file = " + name + ", offset = " + std::to_string(table),
         "Successfully re-read and verify the bad section: file = " + name +
             ", offset = " + std::to_string(table)},
        // A header that must be at the start and is not found there: the window is fetched again once.
        {"missing header", 1, ARCHIVE_HEADER_AT_START, Fetch::Restore, true,
         "Detected Tessary header error: file = " + name + ", offset = 0, length = ",
         "Repaired bad section: file = " + name + ", offset = 0, length = "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log");
        Veltrane::Log::ChannelSettings settings;
        settings.mode = "a";
        settings.baseDirectory = m_logFolder.c_str();
        ASSERT_TRUE(Veltrane::Log::ConfigureChannel(0, settings));
        Damage(c.damage);
        // Both selectors get the same outcome, so it does not matter on which side of
        // s_digestStart the header or the table lies.
        StandIn::s_data = StandIn::s_digests = c.fetch;
        {
            // The inner scope ends the archive's use before the log is read and before the next
            // case rewrites the container.
            OpenedArchive opened(m_path, ARCHIVE_LOAD_TABLES | c.flags);
            EXPECT_EQ(opened.ok(), c.opens);
        }
        const std::vector<std::string> lines = Log();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_NE(lines.front().find(c.detected), std::string::npos) << lines.front();
        bool found = false;
        for (const std::string& line : lines) found = found || line.find(c.last) != std::string::npos;
        EXPECT_TRUE(found) << c.last;
    }
    // With repair disabled a damaged header is not repaired and nothing is logged.
    GetTessaryConfig().repairDisabled = 1;
    std::filesystem::remove(std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log");
    StandIn::s_marked.clear();
    StandIn::s_data = StandIn::s_digests = Fetch::Restore;
    Damage(0x40);
    {
        OpenedArchive opened(m_path, ARCHIVE_LOAD_TABLES);
        EXPECT_FALSE(opened.ok());
    }
    EXPECT_TRUE(Log().empty());
    EXPECT_TRUE(StandIn::s_marked.empty());
}

// Calls the file-level repair directly on an intact open member, so what counts is the range it
// marks, the repairAttempted flag and the log, not any recovered data.
TEST_F(RepairOnDemand, RepairOpenFileFlagsTheStoredBytesAndDigests) {
    OpenedArchive opened(m_path);
    ASSERT_TRUE(opened.ok());
    HZFILERecord* file = nullptr;
    ASSERT_EQ(ZFileOpenFile(opened.handle(), kMember, 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
    const uint64_t stored = m_layout.fileOffsets[0];
    // The log gives the stored offset and the 12788 data bytes; the digests are part of the marked
    // range but not of this figure.
    const std::string sizes = std::to_string(stored) + ", " + std::to_string(kFileSize);

    GetTessaryConfig().repairDisabled = 1;
    // With repair disabled the call returns before anything is marked. It also writes no log line,
    // which is why three lines are expected below from four calls.
    EXPECT_FALSE(RepairOpenFile(file));
    GetTessaryConfig().repairDisabled = 0;
    EXPECT_TRUE(StandIn::s_marked.empty());

    ASSERT_TRUE(RepairOpenFile(file));
    EXPECT_EQ((*file)->repairAttempted, 1);
    ASSERT_EQ(StandIn::s_marked.size(), 1u);
    // The stored bytes and their four digests, in the container's coordinates.
    EXPECT_EQ(StandIn::s_marked[0], std::make_pair(stored, uint64_t{kFileSize} + 4 * 16));

    // Not flagged, and not in a cache archive: nothing else to try.
    (*file)->repairAttempted = 0;
    StandIn::s_data = StandIn::s_digests = Fetch::Refuse;
    // The flag was cleared by hand just before, since the earlier success had set it. That it
    // stays 0 shows that a failed repair is not recorded as an attempt.
    EXPECT_FALSE(RepairOpenFile(file));
    EXPECT_EQ((*file)->repairAttempted, 0);

    (*file)->patchChainComplete = 0;
    // The incomplete patch chain has its own log text. The flag is put back to 1 straight after,
    // so that closing works on the record as it was opened.
    EXPECT_FALSE(RepairOpenFile(file));
    (*file)->patchChainComplete = 1;
    EXPECT_TRUE(ZFileCloseFile(file));

    const std::vector<std::string> lines = Log();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(EndsWith(lines[0], std::string("Repair of ") + kMember + ": success, " + sizes)) << lines[0];
    EXPECT_TRUE(EndsWith(lines[1], std::string("Repair of ") + kMember + ": failed, " + sizes)) << lines[1];
    EXPECT_TRUE(
        EndsWith(lines[2], std::string("Repair of ") + kMember + ": failed due to incomplete patch chain."))
        << lines[2];
}

// Observers of repairs, recording what they were told.
struct Reports {
    static inline std::vector<std::string> s_events;
    static void Detected(const char* reason, uint64_t, uint64_t) {
        s_events.push_back(std::string("detected ") + reason);
    }
    static void Succeeded(const char* context, uint64_t, uint64_t) {
        s_events.push_back(std::string("succeeded ") + context);
    }
    static void Failed(const char* context, uint64_t, uint64_t, const char* reason) {
        s_events.push_back(std::string("failed ") + context + " " + reason);
    }
};

// Runs one repair that works and one that loses the digest. In both, the first success carries the
// file context and belongs to the re-read data; only the final event differs, either the repaired
// block or read_md5_error.
TEST_F(RepairOnDemand, ReportHooksHearOfEachStep) {
    Reports::s_events.clear();
    SetRepairReportHooksForTesting(
        RepairReportHooks{&Reports::Detected, &Reports::Succeeded, &Reports::Failed});
    const std::string context = "M-A-" + m_path + ";F-" + kMember + ";";
    Damage(m_layout.fileOffsets[0] + kChunk + 10);
    std::vector<uint8_t> out;
    EXPECT_TRUE(ReadMember(&out));
    EXPECT_EQ(Reports::s_events,
              (std::vector<std::string>{"detected MD5block_corrupted", "succeeded " + context,
                                        "succeeded MD5block_repaired"}));
    Reports::s_events.clear();
    // Only the digest side changes. The data still comes back, so the sequence must reach its
    // second event before it fails.
    StandIn::s_digests = Fetch::Truncate;
    Damage(m_layout.fileOffsets[0] + kChunk + 10);
    EXPECT_FALSE(ReadMember(&out));
    EXPECT_EQ(Reports::s_events,
              (std::vector<std::string>{"detected MD5block_corrupted", "succeeded " + context,
                                        "failed " + context + " read_md5_error"}));
    // The hooks are global and the fixture's TearDown does not touch them, so they have to be
    // emptied here.
    SetRepairReportHooksForTesting(RepairReportHooks{});
}

// The sector-table repair of a file in an archive without raw-chunk MD5s: its stored range is flagged and
// read again.
TEST_F(RepairOnDemand, ASectorTableIsFetchedAgainThroughTheFileRepair) {
    Build::ArchivePlan plan;
    plan.files = {File("data\\packed.bin", Pattern(20000, 3), BLOCK_ZCOMP)};
    Build::BuildLayout layout;
    StandIn::s_good = Build::BuildArchive(plan, &layout);
    ASSERT_TRUE(Build::WriteFileBytes(m_path, StandIn::s_good));
    // The fixture's value belongs to the archive this one replaces. The largest possible offset
    // puts every range below it, so s_data alone decides.
    StandIn::s_digestStart = ~0ull;
    const uint64_t table = layout.fileOffsets[0];
    const std::string file = m_path + " # data\\packed.bin";
    for (const Fetch fetch : {Fetch::Restore, Fetch::Refuse}) {
        SCOPED_TRACE(static_cast<int>(fetch));
        std::filesystem::remove(std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log");
        Veltrane::Log::ChannelSettings settings;
        settings.mode = "a";
        settings.baseDirectory = m_logFolder.c_str();
        ASSERT_TRUE(Veltrane::Log::ConfigureChannel(0, settings));
        StandIn::s_data = fetch;
        StandIn::s_marked.clear();
        // Hits the third byte of the member's stored data, where the sector table begins. It is
        // done before the archive is opened, and opening the member still succeeds.
        Damage(table + 2);
        OpenedArchive opened(m_path);
        ASSERT_TRUE(opened.ok());
        HZFILERecord* record = nullptr;
        ASSERT_EQ(ZFileOpenFile(opened.handle(), "data\\packed.bin", 0, &record), ZFILE_OPENED_FROM_ARCHIVE);
        std::vector<uint8_t> bytes(16, 0);
        TsrRepairOnDemandErrorHandler handler;
        // The handler is called directly for the first 16 bytes of the table. The offset 0 is
        // relative to the stored data, and becomes the container offset held in table when the
        // range is marked.
        EXPECT_EQ(handler.HandleInitSectorTableError(record->Get(), bytes.data(), 0, 16),
                  fetch == Fetch::Restore);
        EXPECT_TRUE(ZFileCloseFile(record));
        // One request in both rounds: the refused one is recorded as well, and it is not repeated.
        ASSERT_EQ(StandIn::s_marked.size(), 1u);
        EXPECT_EQ(StandIn::s_marked[0], std::make_pair(table, uint64_t{16}));
        const std::vector<std::string> lines = Log();
        std::vector<std::string> expected = {
            "Detected TSR sector table error: file = " + file + ", offset = 0, length = 16",
            "Detected corruption of " + file + " in section: offset = 0, length = 16"};
        if (fetch == Fetch::Restore) {
            // The buffer must hold the bytes exactly as stored, which shows that the handler read
            // them again into the caller's memory instead of leaving the zeros.
            EXPECT_TRUE(
                std::equal(bytes.begin(), bytes.end(), StandIn::s_good.begin() + static_cast<long>(table)));
            expected.push_back("Successfully made remote the section: file = " + file +
                               ", offset = 0, length = 16");
            expected.push_back("Successfully re-read the bad section: file = " + file +
                               ", offset = 0, length = 16");
        } else {
            // Not flagged: the cache repair finds no other copy.
            expected.push_back("Failed to make remote the section: file = " + file +
                               ", offset = 0, length = 16");
            expected.push_back("Failed to reopen data\\packed.bin");
        }
        ASSERT_EQ(lines.size(), expected.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(EndsWith(lines[i], expected[i])) << lines[i];
    }
}

TEST_F(RepairOnDemand, AHeaderRepairNeedsAWholeHeader) {
    OpenedArchive opened(m_path);
    ASSERT_TRUE(opened.ok());
    // The container reference taken below lives inside the archive record, so this reference has
    // to stay in scope for as long as it is used.
    ScopedArchiveRef archive(opened.handle());
    ASSERT_NE(archive.Get(), nullptr);
    const HZFILERecord& container = archive.Get()->container;
    uint8_t buffer[TSR_HEADER_SIZE_V3] = {};
    // One byte short of the 208 a version 3 header needs. It has to be turned down before any
    // range is marked, which the empty list confirms.
    EXPECT_FALSE(TsrRepairOnDemandErrorHandler::HandleTSRHeaderV3Error(container, buffer, 0, 207));
    EXPECT_TRUE(StandIn::s_marked.empty());
    // A header that stays damaged is read three times, then given up.
    StandIn::s_good[0x40] ^= 1;
    EXPECT_FALSE(TsrRepairOnDemandErrorHandler::HandleTSRHeaderV3Error(container, buffer, 0, 208));
    int failures = 0;
    for (const std::string& line : Log())
        failures += line.find("Failed to re-read and verify the bad tsr header") != std::string::npos ? 1 : 0;
    EXPECT_EQ(failures, 3);
}

}  // namespace
}  // namespace tessary_test

namespace tessary_test {
namespace {

// Removal from a cache archive as the writing module does it, recorded instead of written.
struct RemovalStandIn {
    static inline std::vector<std::string> s_removed;
    static bool Begin(TsrArchive*) { return true; }
    static bool Remove(TsrArchive*, const char* name) {
        s_removed.emplace_back(name);
        return true;
    }
};

// A member of a local cache archive whose stored bytes are gone (the container was cut short after the
// member was opened), with a good copy in a second archive searched after it.
class CacheRepair : public ::testing::Test {
protected:
    void SetUp() override {
        m_savedDisabled = GetTessaryConfig().repairDisabled;
        GetTessaryConfig().repairDisabled = 0;
        InstallRepairOnDemand();
        VerificationHooks verification = GetVerificationHooks();
        verification.attachChunkVerifier = &System_Tessary::AttachMD5Verifier;
        InstallVerificationHooks(verification);
        // No streaming layer here: ranges cannot be marked remote, so a repair has to fall back on
        // another copy of the member.
        ResetStreamingHooks();
        m_savedWriteHooks = GetWritingHooks();
        // The saved set is copied and changed, then the original goes back in TearDown. The three
        // cleared hooks leave removal with nothing to call beyond Begin and Remove.
        WritingHooks removal = m_savedWriteHooks;
        removal.beginArchiveWrite = &RemovalStandIn::Begin;
        removal.removeFileEntry = &RemovalStandIn::Remove;
        removal.reserveSpace = nullptr;
        removal.releaseSpace = nullptr;
        removal.resizeHashTable = nullptr;
        InstallWritingHooks(removal);
        RemovalStandIn::s_removed.clear();
        Veltrane::Log::detail::ResetForTesting();
        Veltrane::Log::ChannelSettings settings;
        settings.mode = "a";
        m_logFolder = m_logs.path().string();
        settings.baseDirectory = m_logFolder.c_str();
        ASSERT_TRUE(Veltrane::Log::ConfigureChannel(0, settings));
    }
    void TearDown() override {
        InstallWritingHooks(m_savedWriteHooks);
        Veltrane::Log::detail::ResetForTesting();
        GetTessaryConfig().repairDisabled = m_savedDisabled;
    }
    std::vector<std::string> Log() {
        Veltrane::Log::detail::ResetForTesting();
        return Lines(std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log");
    }

    testing_support::TempDir m_dir;
    testing_support::TempDir m_logs;
    std::string m_logFolder;
    uint8_t m_savedDisabled = 1;
    WritingHooks m_savedWriteHooks{};
};

// Each case puts the member into a cache archive and, except for only.bin, also into a base
// archive. The read answers from the base copy where reloading is allowed; the WAV member is
// removed but its read still fails, which is why readOk and removed are separate columns.
TEST_F(CacheRepair, ADamagedMemberIsReloadedFromTheNextCopyBeforeItIsRemoved) {
    const std::vector<uint8_t> data = Pattern(5000, 9);
    struct Case {
        const char* name;
        uint32_t flags;  // of the damaged member
        bool inSecond;
        bool readOk;
        bool removed;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"data\\level.bin",
         0,
         true,
         true,
         true,
         {"Successfully deleted data\\level.bin", "Successfully reloaded data\\level.bin"}},
        // Compressed sectors: the reloaded bytes are the read's answer.
        {"data\\packed.bin",
         BLOCK_ZCOMP,
         true,
         true,
         true,
         {"Successfully deleted data\\packed.bin", "Successfully reloaded data\\packed.bin"}},
        {"sound\\theme.WAV",
         0,
         true,
         false,
         true,
         {"Deleted and skipped reloading cached WAV file sound\\theme.WAV"}},
        // Without another copy the damaged member stays where it is.
        {"data\\only.bin", 0, false, false, false, {"Failed to reopen data\\only.bin"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemovalStandIn::s_removed.clear();
        std::filesystem::remove(std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log");
        Veltrane::Log::ChannelSettings settings;
        settings.mode = "a";
        settings.baseDirectory = m_logFolder.c_str();
        ASSERT_TRUE(Veltrane::Log::ConfigureChannel(0, settings));

        Build::ArchivePlan cache;
        cache.version = 3;
        cache.rawChunkSize = 4096;
        cache.files = {File(c.name, data, c.flags)};
        Build::BuildLayout layout;
        const std::string cachePath = WriteArchive(m_dir, "cache.tsr", Build::BuildArchive(cache, &layout));
        Build::ArchivePlan base;
        // For only.bin the base holds a differently named member, so the search for a second copy
        // fails and nothing may be removed.
        base.files = {File(c.inSecond ? c.name : "data\\other.bin", data)};
        const std::string basePath = WriteArchive(m_dir, "base.tsr", Build::BuildArchive(base));

        // The cache is opened with 20 and the base with 10, which makes the base the next copy in
        // the search order. The writable flag is what lets the first archive lose a member.
        OpenedArchive first(cachePath, ARCHIVE_LOAD_TABLES | ARCHIVE_WRITABLE, 20);
        ASSERT_TRUE(first.ok());
        OpenedArchive second(basePath, ARCHIVE_LOAD_TABLES, 10);
        ASSERT_TRUE(second.ok());
        HZFILERecord* file = nullptr;
        ASSERT_EQ(ZFileOpenFile(first.handle(), c.name, 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
        // A first read loads the tables of the member; then its bytes go.
        uint8_t head[10];
        uint32_t headLength = sizeof head;
        ASSERT_TRUE(file->Read(head, 0, &headLength));
        // Leaves the first 100 stored bytes. The 10-byte read before it went through on the full
        // container, whereas the 5000-byte read below needs bytes that are gone.
        std::filesystem::resize_file(cachePath, layout.fileOffsets[0] + 100);
        std::vector<uint8_t> out(data.size(), 0);
        uint32_t got = static_cast<uint32_t>(out.size());
        EXPECT_EQ(file->Read(out.data(), 0, &got) && got == out.size(), c.readOk);
        if (c.readOk) {
            EXPECT_EQ(out, data);
        }
        EXPECT_TRUE(ZFileCloseFile(file));
        // An exact list, so a second removal of the same member would fail the test too.
        EXPECT_EQ(RemovalStandIn::s_removed,
                  c.removed ? std::vector<std::string>{c.name} : std::vector<std::string>{});
        const std::vector<std::string> lines = Log();
        ASSERT_EQ(lines.size(), c.lines.size());
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(EndsWith(lines[i], c.lines[i])) << lines[i];
    }
}

// Neither archive is damaged; the repair is requested directly. The two copies have different
// contents, so the bytes read afterwards tell which archive the open file now belongs to.
TEST_F(CacheRepair, AFileThatCannotBeFetchedAgainIsPurgedAndOpenedFromTheNextCopy) {
    const std::vector<uint8_t> data = Pattern(3000, 4);
    Build::ArchivePlan cache;
    cache.files = {File("data\\level.bin", Pattern(3000, 8))};
    const std::string cachePath = WriteArchive(m_dir, "cache.tsr", Build::BuildArchive(cache));
    Build::ArchivePlan base;
    base.files = {File("data\\level.bin", data)};
    const std::string basePath = WriteArchive(m_dir, "base.tsr", Build::BuildArchive(base));
    OpenedArchive second(basePath, ARCHIVE_LOAD_TABLES, 10);
    ASSERT_TRUE(second.ok());
    for (const bool writable : {false, true}) {
        SCOPED_TRACE(writable);
        RemovalStandIn::s_removed.clear();
        // Writability is the only difference between the rounds. Read-only, the repair fails and
        // the file keeps reading the cache copy; writable, the member is purged and the same
        // handle continues on the base copy.
        OpenedArchive first(cachePath, ARCHIVE_LOAD_TABLES | (writable ? ARCHIVE_WRITABLE : 0u), 20);
        ASSERT_TRUE(first.ok());
        HZFILERecord* file = nullptr;
        ASSERT_EQ(ZFileOpenFile(first.handle(), "data\\level.bin", 0, &file), ZFILE_OPENED_FROM_ARCHIVE);
        // Not streamed: the range cannot be flagged, so only a cache archive has another way.
        EXPECT_EQ(RepairOpenFile(file), writable);
        EXPECT_EQ((*file)->repairAttempted, writable ? 1 : 0);
        EXPECT_EQ(RemovalStandIn::s_removed.size(), writable ? 1u : 0u);
        std::vector<uint8_t> out(data.size(), 0);
        uint32_t got = 0;
        EXPECT_TRUE(ZFileReadFile(file, out.data(), static_cast<uint32_t>(out.size()), &got));
        // In the read-only round the read must succeed with the cache's own bytes, so a failed
        // repair leaves the open file usable.
        EXPECT_EQ(out == data, writable);
        EXPECT_TRUE(ZFileCloseFile(file));
    }
    const std::vector<std::string> lines = Log();
    // The log stays open across both rounds: one failed marking from the read-only round, then a
    // failed marking and the purge from the writable one.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("Repair of data\\level.bin: failed, "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Repair of data\\level.bin: failed, "), std::string::npos) << lines[1];
    EXPECT_TRUE(EndsWith(lines[2], "Cache Purge of data\\level.bin: success")) << lines[2];
}

}  // namespace
}  // namespace tessary_test
