// Repair on demand end to end: an archive with raw-chunk MD5s served through streaming, its local copy
// damaged on disk, read again with repair enabled (fetched anew from the stand-in file server) and with
// repair disabled (the read fails, nothing is logged).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ArchiveBuilder.h"
#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/logchannel/LogChannel.h"
#include "peers/file_server/FilePeer.h"
#include "streaming/api/Streaming.h"
#include "streaming/support/ServedFiles.h"
#include "support/ErrorChain.h"
#include "support/TempDir.h"
#include "tessary/TessaryConfig.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/Archive.h"
#include "tessary/archive/TsrArchive.h"
#include "tessary/format/ByteOrder.h"

namespace {

namespace File = Veltrane::File;
namespace Build = Veltrane::Tessary::Build;
using namespace Veltrane::Tessary;
using testing_support::ChainHas;

// The expected log messages below spell out 16384 as text, so a change of this value has to be
// made there too.
constexpr uint32_t kChunk = 16384;
constexpr uint32_t kFileSize = 3 * kChunk + 1000;  // three whole chunks and a short fourth one
constexpr const char* kMember = "data\\level.bin";

// Gives the same bytes for the same size and seed, since the unsigned arithmetic wraps modulo
// 2^32. Bits 16 to 23 are taken because the low bits of such a generator repeat after short
// periods. With seed 0, x starts at 1, becomes 0x41C67EA6, and the first byte is 0xC6.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The log's lines without their time stamps, in order.
std::vector<std::string> LogMessages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

// Compares only the tail of each line, so whatever the log puts in front of a message doesn't
// matter. A line shorter than the message is passed over before the subtraction could wrap.
bool HasLine(const std::vector<std::string>& lines, const std::string& message) {
    for (const std::string& line : lines) {
        if (line.size() >= message.size() &&
            line.compare(line.size() - message.size(), message.size(), message) == 0)
            return true;
    }
    return false;
}

// Each test runs two streaming sessions on one local copy: the first fetches the archive whole,
// then a byte is flipped while streaming is down, and the second reads the member through the
// archive calls. The outcome is judged by the returned bytes, the requests the peer saw, the error
// chain and the repair log.
class RepairEndToEnd : public ::testing::Test {
protected:
    RepairEndToEnd() : m_peer(m_served.path().string()) {}

    void SetUp() override {
        File::ClearThreadErrorState();
        // The configuration outlives a single test, so its old value is kept here and put back in
        // TearDown.
        m_savedRepairDisabled = GetTessaryConfig().repairDisabled;
        m_data = Pattern(kFileSize, 7);
        Build::ArchivePlan plan;
        plan.version = 3;
        plan.rawChunkSize = kChunk;
        Build::FilePlan member;
        member.name = kMember;
        member.data = m_data;
        plan.files = {member};
        Serve(plan);
        // The repair log goes under a folder of the test, never beside the test program.
        Veltrane::Log::detail::ResetForTesting();
        Veltrane::Log::ChannelSettings settings;
        settings.mode = "a";
        // The settings take a bare pointer, so the string is a member that outlives this method
        // and not a temporary.
        m_logFolder = File::GetFullPathNative(m_logs.path().c_str());
        settings.baseDirectory = m_logFolder.c_str();
        ASSERT_TRUE(Veltrane::Log::ConfigureChannel(0, settings));
    }
    // Serves the archive as "pkg/game.tsr" of the manifest.
    void Serve(const Build::ArchivePlan& plan) {
        // Also fills m_layout, whose file offsets tell the damaging methods where the member lies
        // in the archive. A test may call Serve again before its first Start to replace the
        // archive, the layout and the manifest.
        m_bytes = Build::BuildArchive(plan, &m_layout);
        m_archiveSize = m_bytes.size();
        // The 4096 and 0 agree with md5size and splitsize in the manifest below; keep them in
        // step.
        testing_support::WriteServedFiles((m_served.path() / "cdn").string(), "files/game.tsr",
                                          std::string(m_bytes.begin(), m_bytes.end()), 4096, 0);
        m_base = File::GetFullPathNative(m_local.path().c_str());
        m_archivePath = m_base + "/pkg/game.tsr";
        // The temporary stream is closed at the end of the statement, so the manifest is complete
        // on disk before Start reads it.
        std::ofstream(m_local.path() / "streaming.mfil")
            << "version=2\nserver=main\n\tlocation=" << m_peer.Url("/cdn/")
            << "\n\tmaxretry=2\nserverpath=sp\n\tpath=files/\ntransport=flat\n\tmd5size=4096\n\tsplitsize=0\n"
               "file=pkg/game.tsr\n\tname=game.tsr\n\tsize="
            << m_archiveSize << "\n\tpath=sp\n\ttransportitem=flat\n";
    }
    void TearDown() override {
        // Runs even when a failed ASSERT ended the test while streaming was up; after a test that
        // ran to its end it is a repeated call.
        ShutdownStreaming();
        Veltrane::Log::detail::ResetForTesting();
        GetTessaryConfig().repairDisabled = m_savedRepairDisabled;
    }

    void Start() {
        ASSERT_TRUE(InitializeStreaming((m_local.path() / "streaming.mfil").c_str(), m_base.c_str()));
    }

    // Fetches the whole container, stops streaming and flips a byte of chunk `chunk` of the member in the
    // local copy, as a disk fault would; `digest` damages that chunk's stored MD5 instead.
    void FetchAndDamage(uint32_t chunk, bool digest = false) {
        // The member's data is followed by one 16-byte MD5 per chunk. Counted from the member's
        // start, chunk 1 is hit at 16384 + 77 = 16461, and the digest of chunk 2 at 50152 + 32 + 3
        // = 50187.
        const uint64_t stored = m_layout.fileOffsets[0];
        FetchAndDamageAt(digest ? stored + kFileSize + uint64_t{chunk} * 16 + 3
                                : stored + uint64_t{chunk} * kChunk + 77);
    }
    // Takes an offset in the archive file, not in the member. The whole archive has to be local
    // first; otherwise the second session would fetch missing parts anyway and prove nothing about
    // repair.
    void FetchAndDamageAt(uint64_t at) {
        Start();
        File::StreamRecord* stream = nullptr;
        ASSERT_TRUE(File::Open(m_archivePath.c_str(), File::OPEN_READ, &stream));
        std::vector<char> all(m_archiveSize);
        // Goes in as the number of bytes wanted and comes back as the number read.
        int32_t got = static_cast<int32_t>(m_archiveSize);
        ASSERT_TRUE(File::ReadAt(&got, stream, all.data(), 0));
        ASSERT_EQ(static_cast<uint64_t>(got), m_archiveSize);
        // The storage thread writes what arrived behind the read.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (IsStreamingDataLocal(stream, 0, m_archiveSize) != 1 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The loop also ends at the deadline, so the state is checked once more to tell success
        // from a timeout.
        ASSERT_EQ(IsStreamingDataLocal(stream, 0, m_archiveSize), 1);
        ASSERT_TRUE(File::Close(stream));
        ShutdownStreaming();
        // Opening for both input and output keeps the contents; output alone would truncate the
        // local copy.
        std::fstream local(m_archivePath, std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(local.good());
        local.seekg(static_cast<std::streamoff>(at));
        char byte = 0;
        local.read(&byte, 1);
        // XOR with a nonzero value changes the byte whatever it was, so the damage can't turn out
        // to be a no-op.
        byte = static_cast<char>(byte ^ 0x5A);
        // The read moved the position one byte on, and a file stream needs a seek between reading
        // and writing.
        local.seekp(static_cast<std::streamoff>(at));
        local.write(&byte, 1);
        ASSERT_TRUE(local.good());
        local.close();
        // Drops the requests of the first fetch, so the tests see only what is asked for after the
        // damage.
        m_peer.Log(true);
    }

    // Opens the archive and reads the member whole through the file calls.
    bool ReadMember(std::vector<uint8_t>* out) {
        ArchiveHandle handle = 0;
        if (!ZFileOpenArchive(&handle, m_archivePath.c_str(), 0, 0)) return false;
        HZFILERecord* file = nullptr;
        bool ok = ZFileOpenFile(handle, kMember, 0, &file) == ZFILE_OPENED_FROM_ARCHIVE;
        out->assign(kFileSize, 0);
        uint32_t got = 0;
        // Cleared after the open, so the chain the tests look at comes from the read and not from
        // earlier calls.
        File::ClearThreadErrorState();
        ok = ok && ZFileReadFile(file, out->data(), kFileSize, &got) && got == kFileSize;
        // Blocks fetched again are written behind the read; closing the last user of the container drops
        // what is still queued, so the archive stays open until they are on disk.
        if (ok) {
            File::StreamRecord* stream = (*file)->archive->container->stream;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (IsStreamingDataLocal(stream, 0, m_archiveSize) != 1 &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // EXPECT and not ASSERT: ASSERT can't be used in a method that returns a value, and
            // the handles below still have to be closed.
            EXPECT_EQ(IsStreamingDataLocal(stream, 0, m_archiveSize), 1);
        }
        (void)ZFileCloseFile(file);
        (void)ZFileCloseArchive(handle);
        return ok;
    }

    std::filesystem::path LogPath() const {
        return std::filesystem::path(m_logFolder) / "Logs/repair-on-demand.log";
    }
    // The form in which both the log lines and the error chain name the member.
    std::string Described() const { return m_archivePath + " # " + kMember; }

    // Members are built in this order and destroyed in reverse: m_peer is constructed from the
    // path of m_served, so the folder must be declared before it and outlives it.
    testing_support::TempDir m_served;
    testing_support::TempDir m_local;
    testing_support::TempDir m_logs;
    testing_support::FilePeer m_peer;
    std::vector<uint8_t> m_data;
    std::vector<uint8_t> m_bytes;
    Build::BuildLayout m_layout;
    uint64_t m_archiveSize = 0;
    std::string m_base;
    std::string m_archivePath;
    std::string m_logFolder;
    uint8_t m_savedRepairDisabled = 1;
};

TEST_F(RepairEndToEnd, ADamagedChunkIsMarkedRemoteFetchedAgainAndReadRight) {
    GetTessaryConfig().repairDisabled = 0;
    FetchAndDamage(1);
    Start();
    std::vector<uint8_t> out;
    ASSERT_TRUE(ReadMember(&out));
    EXPECT_EQ(out, m_data);
    // The damaged range came from the server again.
    bool refetched = false;
    for (const auto& request : m_peer.Log())
        refetched = refetched || request.target.find("game.tsr") != std::string::npos;
    EXPECT_TRUE(refetched);
    ShutdownStreaming();
    Veltrane::Log::detail::ResetForTesting();
    const std::vector<std::string> lines = LogMessages(ReadText(LogPath()));
    const std::string file = Described();
    // Offsets count from the member's start, not the archive's: chunk 1 begins at 16384 and its
    // digest at 50152 + 16 = 50168. The order matters too: the data is marked and read again
    // before its MD5.
    const std::vector<std::string> expected = {
        "Detected corruption in " + file + " for MD5 block #1, amount = 16384",
        "Succeeded to mark data (file = " + file + ", offset = 16384, length = 16384) remote ",
        "Succeeded to re-read data (file = " + file + ", offset = 16384, length = 16384)",
        "Succeeded to mark data (file = " + file + ", offset = " + std::to_string(kFileSize + 16) +
            ", length = 16) remote ",
        "Succeeded to re-read MD5 (file = " + file + ", offset = " + std::to_string(kFileSize + 16) +
            ", length = 16)",
    };
    // ASSERT, because the loop below indexes lines by the positions of expected.
    ASSERT_EQ(lines.size(), expected.size()) << ReadText(LogPath());
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& line = lines[i];
        EXPECT_TRUE(line.size() >= expected[i].size() &&
                    line.compare(line.size() - expected[i].size(), expected[i].size(), expected[i]) == 0)
            << "line " << i << ": " << line << "\nexpected: " << expected[i];
    }
    // The repair stays: after a restart the archive reads right from the local copy alone.
    Start();
    // Cleared after Start, so requests made while streaming starts up don't count against the
    // read.
    m_peer.Log(true);
    ASSERT_TRUE(ReadMember(&out));
    EXPECT_EQ(out, m_data);
    for (const auto& request : m_peer.Log())
        ADD_FAILURE() << "fetched again: " << request.target << " " << request.Header("Range");
    ShutdownStreaming();
    Veltrane::Log::detail::ResetForTesting();
    // An unchanged line count shows that the second read added no repair to the log.
    EXPECT_EQ(LogMessages(ReadText(LogPath())).size(), expected.size());
}

// The chunk's data is intact here, but the comparison fails just as for bad data, so the message
// names block #2 with its full 16384 bytes. The digest fetched again lies at 50152 + 32 = 50184.
TEST_F(RepairEndToEnd, ADamagedDigestIsFetchedAgainWithItsChunk) {
    GetTessaryConfig().repairDisabled = 0;
    FetchAndDamage(2, true);
    Start();
    std::vector<uint8_t> out;
    ASSERT_TRUE(ReadMember(&out));
    EXPECT_EQ(out, m_data);
    ShutdownStreaming();
    Veltrane::Log::detail::ResetForTesting();
    const std::vector<std::string> lines = LogMessages(ReadText(LogPath()));
    EXPECT_TRUE(
        HasLine(lines, "Detected corruption in " + Described() + " for MD5 block #2, amount = 16384"));
    EXPECT_TRUE(HasLine(lines, "Succeeded to re-read MD5 (file = " + Described() +
                                   ", offset = " + std::to_string(kFileSize + 32) + ", length = 16)"));
}

TEST_F(RepairEndToEnd, WithRepairDisabledTheReadFailsAndNothingIsLogged) {
    GetTessaryConfig().repairDisabled = 1;
    FetchAndDamage(1);
    Start();
    std::vector<uint8_t> out;
    EXPECT_FALSE(ReadMember(&out));
    EXPECT_TRUE(
        ChainHas("'Veltrane::Tessary::TsrErrorHandler::HandleMD5BlockError' error handler disabled for '" +
                     Described() + "'.",
                 104));
    // With the log emptied after the damage, this shows that the failing read didn't turn to the
    // server.
    EXPECT_TRUE(m_peer.Log().empty());
    ShutdownStreaming();
    Veltrane::Log::detail::ResetForTesting();
    // Not even an empty log may be there, so the file must not be created before there is
    // something to write.
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

TEST_F(RepairEndToEnd, WithRepairDisabledADamagedSectorFailsWithTheBaseHandlersChain) {
    GetTessaryConfig().repairDisabled = 1;
    // An archive without raw-chunk MD5s: the sector's own decompression finds the damage.
    std::string text;
    for (int line = 0; text.size() < kFileSize; ++line)
        text += "Veltrane level line " + std::to_string(line) + "\n";
    // Cut to exactly kFileSize, the length ReadMember asks for and insists on.
    m_data.assign(text.begin(), text.begin() + kFileSize);
    Build::ArchivePlan plan;
    Build::FilePlan member;
    member.name = kMember;
    member.data = m_data;
    member.flags = BLOCK_ZCOMP;
    plan.files = {member};
    // Replaces the archive from SetUp; nothing has been fetched yet, so no local copy of the old
    // one exists.
    Serve(plan);
    const uint64_t stored = m_layout.fileOffsets[0];
    // The stored member begins with a table of 32-bit sector offsets relative to its own start;
    // entries 1 and 2 bound sector 1. If they were 900 and 1500, the flipped byte would be at
    // stored + 1200, well inside the compressed data and clear of the table.
    const uint64_t sector1 = ReadU32(m_bytes.data() + stored + 4);
    const uint64_t sector2 = ReadU32(m_bytes.data() + stored + 8);
    FetchAndDamageAt(stored + (sector1 + sector2) / 2);
    Start();
    std::vector<uint8_t> out;
    EXPECT_FALSE(ReadMember(&out));
    EXPECT_TRUE(ChainHas("transform error 1,", 1006));
    EXPECT_TRUE(
        ChainHas("'Veltrane::Tessary::TsrErrorHandler::HandleReadTSRFileError' error handler disabled for '" +
                     Described() + "'.",
                 104));
    EXPECT_TRUE(ChainHas("fail to repair offset", 87));
    ShutdownStreaming();
    Veltrane::Log::detail::ResetForTesting();
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
}

}  // namespace
