// The streaming transport: range mapping, digest checks, requests per part and the remote source, against
// the stand-in file server holding served files made by the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/file/Inode.h"
#include "peers/file_server/FilePeer.h"
#include "streaming/manifest/ManifestInfo.h"
#include "streaming/support/ServedFiles.h"
#include "streaming/transport/HttpSource.h"
#include "streaming/transport/Transport.h"
#include "support/TempDir.h"

namespace {

namespace File = Veltrane::File;
namespace Transport = Veltrane::Streaming::Transport;
using Transport::RequestEntry;
using Veltrane::Streaming::ManifestInfo;

// MapRange rewrites first and last in place, from data offsets to offsets in the served stream,
// widened to whole chunks so that their digests can be checked. It returns how far the wanted data
// starts inside the first chunk. With 100-byte chunks a full chunk takes 132 served bytes: data
// 130 to 229 touches chunks 1 and 2, so the range becomes 132 to 395 with a data offset of 30.
TEST(TransportMapping, MapRangeAndSplitIntoParts) {
    struct Case {
        // Chunk size and split size, both counted in data bytes. A split of 300 with chunks of 100
        // gives parts of 300 + 3 * 32 = 396 served bytes, so a full part ends at offset 395. A
        // split of 0 means one unsplit file.
        int32_t m, s;
        int64_t size, offset, count;
        int64_t dataOffset;
        std::vector<RequestEntry> entries;
    } cases[] = {
        {100, 0, 1000, 0, 50, 0, {{"f", 0, 131, 50}}},
        {100, 0, 1000, 130, 100, 30, {{"f", 132, 395, 100}}},
        // The last, shorter chunk: exactly the served bytes up to its digest.
        {100, 0, 950, 920, 30, 20, {{"f", 1188, 1269, 30}}},
        {100, 300, 950, 920, 30, 20, {{"f.3", 0, 81, 30}}},
        // Across one part boundary: parts i and i + 1.
        {100, 300, 1000, 250, 100, 50, {{"f.0", 264, 395, 50}, {"f.1", 0, 131, 50}}},
        {100,
         300,
         1000,
         0,
         1000,
         0,
         {{"f.0", 0, 395, 300}, {"f.1", 0, 395, 300}, {"f.2", 0, 395, 300}, {"f.3", 0, 131, 100}}},
    };
    for (const Case& c : cases) {
        int64_t first = c.offset;
        // Both ends are inclusive, as in an HTTP Range header, hence the - 1.
        int64_t last = c.offset + c.count - 1;
        const int64_t dataOffset = Transport::MapRange(c.m, &first, &last, c.size);
        EXPECT_EQ(dataOffset, c.dataOffset) << c.offset;
        std::vector<RequestEntry> entries;
        if (c.s > 0) {
            // The data offset and count go in as well, because each entry also carries how many
            // wanted data bytes its part yields. For data 250 to 349 the served range 264 to 527
            // is cut at 396, and each side holds 50 of the 100 bytes.
            Transport::SplitIntoParts("f", first, last, dataOffset, c.s, c.m, c.count, &entries);
        } else {
            entries.push_back(RequestEntry{"f", first, last, c.count});
        }
        // This has to be an ASSERT: the loop below indexes both vectors by the same i.
        ASSERT_EQ(entries.size(), c.entries.size()) << c.offset;
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].path, c.entries[i].path) << c.offset;
            EXPECT_EQ(entries[i].first, c.entries[i].first) << c.offset;
            EXPECT_EQ(entries[i].last, c.entries[i].last) << c.offset;
            EXPECT_EQ(entries[i].dataCount, c.entries[i].dataCount) << c.offset;
        }
    }
}

// 1050 bytes make ten full chunks and one of 50, each followed by its own digest, hence the 11 *
// 32 extra bytes. VerifyAndStrip works in place, so every check gets its own copy of the body.
TEST(TransportMapping, VerifyAndStripChecksEveryChunk) {
    const std::string data = testing_support::SourceBytes(1050);
    std::string body = testing_support::ServedStream(data, 100);
    ASSERT_EQ(body.size(), 1050u + 11 * 32);
    std::string good = body;
    EXPECT_TRUE(Transport::VerifyAndStrip(&good, 100));
    EXPECT_EQ(good, data);
    // The first data byte, the first and last digit of the first digest, and the last digit of the
    // short chunk's digest: damage to the data and damage to the digest must both be noticed.
    for (size_t at : {size_t{0}, size_t{100}, size_t{131}, body.size() - 1}) {
        std::string bad = body;
        // Picks a replacement that differs from the byte already there, whatever it is.
        bad[at] = bad[at] == 'A' ? 'B' : 'A';
        EXPECT_FALSE(Transport::VerifyAndStrip(&bad, 100)) << at;
    }
    // 32 bytes is just the length of a digest and leaves no room for data, so the body is refused,
    // while an empty body below counts as valid.
    std::string tooShort = body.substr(0, 32);
    EXPECT_FALSE(Transport::VerifyAndStrip(&tooShort, 100));
    std::string empty;
    EXPECT_TRUE(Transport::VerifyAndStrip(&empty, 100));
}

TEST(TransportMapping, CallbackStopsOnceTheRangeArrived) {
    std::string body;
    Transport::RangeCallback callback(&body);
    // The range is inclusive, so 10 to 19 asks for ten bytes. The first delivery brings 7; of the
    // 6 in the second, 3 are kept and the surplus is dropped without OnData reporting a failure.
    callback.SetRange(10, 19);
    EXPECT_TRUE(callback.OnData("0123456", 7));
    EXPECT_FALSE(callback.IsCancelled());
    EXPECT_TRUE(callback.OnData("789abc", 6));
    EXPECT_TRUE(callback.IsCancelled());
    EXPECT_EQ(body, "0123456789");
    // Reaching the end of the range cancels the transfer, so a Cancelled completion with all ten
    // bytes present counts as success. Completion is signalled before Wait because this same
    // thread plays the part of the transfer.
    callback.OnComplete(Veltrane::URL::Cancelled);
    callback.Wait();
    EXPECT_TRUE(callback.Succeeded());
    // Reset clears the cancelled state so the callback can serve another attempt, and a real
    // transfer error then makes it report failure.
    callback.Reset();
    EXPECT_FALSE(callback.IsCancelled());
    callback.OnComplete(Veltrane::URL::WriteFailed);
    EXPECT_FALSE(callback.Succeeded());
}

class TransportTest : public ::testing::Test {
protected:
    // The 10500 test bytes make 11 chunks, the last one of 500 bytes. The parts hold 4000, 4000
    // and 2500 data bytes, and a full part is 4 * 1032 = 4128 served bytes long.
    static constexpr int32_t kChunk = 1000;
    static constexpr int32_t kSplit = 4000;

    TransportTest() : m_peer(m_served.path().string()) {}
    void SetUp() override {
        // The error chain belongs to the thread, so entries from an earlier test would otherwise
        // still be there for NewestError.
        File::ClearThreadErrorState();
        m_data = testing_support::SourceBytes(10500, 3);
        for (const char* folder : {"a", "b"}) {
            testing_support::WriteServedFiles((m_served.path() / folder).string(), "dir/f.bin", m_data,
                                              kChunk, kSplit);
            testing_support::WriteServedFiles((m_served.path() / folder).string(), "dir/plain.bin", m_data, 0,
                                              0);
        }
        m_list = new Veltrane::URL::ServerList();
        // The fixture holds this reference until TearDown. Records carry the bare pointer, so they
        // must not be used after that.
        m_list->AddRef();
        m_list->AddServer(m_peer.Url("/a/"));
    }
    void TearDown() override { m_list->Release(); }

    Transport::FetchRecord Record(const std::string& path, bool chunked = true) {
        Transport::FetchRecord record;
        // A null transport means plain bytes without digests or parts. Otherwise the record points
        // at m_sizes, which lives as long as the fixture.
        record.transport = chunked ? &m_sizes : nullptr;
        record.url = m_peer.Url("/a/") + path;
        record.serverPath = path;
        record.attempts = 3;
        record.serverList = m_list;
        return record;
    }
    std::string NewestError() const {
        const auto* e = File::GetThreadErrorState()->chain;
        return e ? e->text : "";
    }
    // A manifest over the stand-in, linked, with its base folder in the temporary folder.
    void LoadManifest(const std::string& text) {
        // InodeOf builds its names from this same folder, so it must be set before a test looks up
        // a file.
        m_manifest.m_baseFolder = File::GetFullPathNative(m_local.path().c_str());
        ASSERT_TRUE(m_manifest.ReadDirectFileFromBuffer(text.data(), text.size()));
        ASSERT_TRUE(m_manifest.Link());
    }
    uint32_t InodeOf(const std::string& name) {
        return Veltrane::Inode::GetInode((m_manifest.m_baseFolder + "/" + name).c_str());
    }

    // Declared before m_peer because the constructor hands this folder's path to the server, and
    // members are initialised in declaration order.
    testing_support::TempDir m_served;
    testing_support::TempDir m_local;
    testing_support::FilePeer m_peer;
    std::string m_data;
    Veltrane::URL::ServerList* m_list = nullptr;
    Transport::Sizes m_sizes{kChunk, kSplit};
    ManifestInfo m_manifest;
};

TEST_F(TransportTest, FetchesRangesAcrossPartsWithExactRangeHeaders) {
    std::string out(1000, '\0');
    m_peer.Log(true);
    // Data 3500 to 4499 touches chunks 3 and 4. Chunk 3 is served at 3 * 1032 = 3096 up to 4127,
    // the end of part 0, and chunk 4 fills the first 1032 bytes of part 1, so two requests are
    // expected.
    ASSERT_TRUE(Transport::Fetch(Record("dir/f.bin"), out.data(), 10500, 3500, 1000));
    EXPECT_EQ(out, m_data.substr(3500, 1000));
    const auto log = m_peer.Log(true);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].target, "/a/dir/f.bin.0");
    EXPECT_EQ(log[0].Header("Range"), "bytes=3096-4127");
    EXPECT_EQ(log[1].target, "/a/dir/f.bin.1");
    EXPECT_EQ(log[1].Header("Range"), "bytes=0-1031");

    // The fixed seed repeats the same ranges on every run, so a failing offset can be reproduced.
    std::mt19937 random(7);
    for (int i = 0; i < 30; ++i) {
        const int64_t offset = random() % 10500;
        // Gives 1 up to the bytes left after offset, so a range is never empty and never runs past
        // the end.
        const int64_t count = 1 + random() % (10500 - offset);
        std::string piece(static_cast<size_t>(count), '\0');
        ASSERT_TRUE(Transport::Fetch(Record("dir/f.bin"), piece.data(), 10500, offset, count)) << offset;
        ASSERT_EQ(piece, m_data.substr(static_cast<size_t>(offset), static_cast<size_t>(count))) << offset;
        std::string plain(static_cast<size_t>(count), '\0');
        ASSERT_TRUE(Transport::Fetch(Record("dir/plain.bin", false), plain.data(), 10500, offset, count));
        ASSERT_EQ(plain, piece);
    }
}

TEST_F(TransportTest, FaultyRepliesFailWithTheirStateAndDeliverNothing) {
    struct Case {
        const char* prefix;
        std::string text;
        size_t requests;
    } cases[] = {
        {"/ignore_range/", "DownloadURL failed", 3},
        {"/bad_range/", "DownloadURL failed", 3},
        {"/corrupt/", "MD5 check failed", 3},
        {"/short1/", "Downloaded smaller than expected", 3},
        {"/status404/", "DownloadURL failed - File not found", 3},
    };
    for (const Case& c : cases) {
        Veltrane::URL::ServerList* faulty = new Veltrane::URL::ServerList();
        faulty->AddRef();
        faulty->AddServer(m_peer.Url(std::string(c.prefix) + "a/"));
        Transport::FetchRecord record = Record("dir/f.bin");
        record.serverList = faulty;
        // The url must name the faulty location along with the server list, because the error text
        // checked below quotes it.
        record.url = m_peer.Url(std::string(c.prefix) + "a/dir/f.bin");
        // The fill pattern shows whether a failed fetch wrote anything into the caller's buffer.
        std::string out(500, '\x55');
        m_peer.Log(true);
        File::ClearThreadErrorState();
        EXPECT_FALSE(Transport::Fetch(record, out.data(), 10500, 100, 500)) << c.prefix;
        EXPECT_EQ(out, std::string(500, '\x55')) << c.prefix;
        EXPECT_EQ(m_peer.Log().size(), c.requests) << c.prefix;
        const auto* e = File::GetThreadErrorState()->chain;
        ASSERT_NE(e, nullptr);
        // rfind with position 0 tests for a prefix, leaving the text after the opening parenthesis
        // unchecked.
        EXPECT_EQ(std::string(e->text).rfind(c.text + " - " + record.url + " (", 0), 0u) << e->text;
        EXPECT_EQ(e->flags, 21u);
        faulty->Release();
    }
}

// Replies of many chunks are checked while they arrive, in batches that other threads may take: every
// chunk still counts, wherever it lies, and the data is whole and in order.
TEST_F(TransportTest, LongRepliesCheckEveryChunkWhereverItLies) {
    constexpr int64_t kSize = 3'000'500;  // about 23 batches of chunks; the last chunk is short
    const std::string data = testing_support::SourceBytes(kSize, 5);
    testing_support::WriteServedFiles((m_served.path() / "a").string(), "long.bin", data, kChunk, 0);
    const std::filesystem::path served = m_served.path() / "a" / "long.bin";
    // Replaces the fixture's sizes in the record, since long.bin is written as a single file.
    Transport::Sizes whole{kChunk, 0};
    Transport::FetchRecord record = Record("long.bin");
    record.transport = &whole;

    struct Range {
        int64_t offset, count;
    } ranges[] = {{0, kSize}, {1, kSize - 1}, {999, 2'000'002}, {kSize - 1500, 1500}};
    for (int round = 0; round < 2; ++round) {  // the helpers are reused by the second round
        for (const Range& r : ranges) {
            std::string out(static_cast<size_t>(r.count), '\0');
            ASSERT_TRUE(Transport::Fetch(record, out.data(), kSize, r.offset, r.count)) << NewestError();
            ASSERT_TRUE(out == data.substr(static_cast<size_t>(r.offset), static_cast<size_t>(r.count)))
                << r.offset;
        }
    }

    // One wrong byte early, in the middle or in the last chunk: the fetch fails on every attempt, and a
    // range that leaves the bad chunk out is still served.
    const std::string original = data;
    for (const int64_t chunk : {int64_t{3}, int64_t{1500}, kSize / kChunk}) {
        const int64_t at = chunk * (kChunk + Transport::kDigestTextLength) + 7;
        std::fstream file(served, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(at);
        file.put('#');
        file.close();
        std::string out(static_cast<size_t>(kSize), '\x55');
        m_peer.Log(true);
        File::ClearThreadErrorState();
        EXPECT_FALSE(Transport::Fetch(record, out.data(), kSize, 0, kSize)) << chunk;
        EXPECT_EQ(NewestError().rfind("MD5 check failed", 0), 0u) << NewestError();
        EXPECT_EQ(m_peer.Log(true).size(), 3u) << chunk;  // every attempt downloads again
        EXPECT_TRUE(out == std::string(static_cast<size_t>(kSize), '\x55')) << chunk;
        const int64_t before = chunk * kChunk;
        if (before > 0) {
            std::string head(static_cast<size_t>(before), '\0');
            EXPECT_TRUE(Transport::Fetch(record, head.data(), kSize, 0, before)) << chunk;
            EXPECT_TRUE(head == original.substr(0, static_cast<size_t>(before))) << chunk;
        }
        testing_support::WriteServedFiles((m_served.path() / "a").string(), "long.bin", data, kChunk, 0);
    }
}

TEST_F(TransportTest, FileLocationsReadLocallyAndOtherSchemesFail) {
    Transport::FetchRecord record = Record("dir/plain.bin", false);
    record.url = "file://" + (m_served.path() / "a/dir/plain.bin").string();
    std::string out(100, '\0');
    ASSERT_TRUE(Transport::Fetch(record, out.data(), 10500, 10400, 100));
    EXPECT_EQ(out, m_data.substr(10400));
    record.url = "ftp://127.0.0.1/dir/plain.bin";
    EXPECT_FALSE(Transport::Fetch(record, out.data(), 10500, 0, 100));
    record.url = "";
    EXPECT_FALSE(Transport::Fetch(record, out.data(), 10500, 0, 100));
    record.url = m_peer.Url("/a/dir/f.bin");
    EXPECT_FALSE(Transport::Fetch(record, out.data(), 10500, 10450, 100));  // past the end
    EXPECT_FALSE(Transport::Fetch(record, out.data(), 10500, -1, 10));
}

TEST_F(TransportTest, RemoteSourceAsksOnlyTheChosenServer) {
    LoadManifest(
        "server=a\n\tlocation=" + m_peer.Url("/a/") +
        "\n\ttimeslotid=never\n"
        "server=b\n\tlocation=" +
        m_peer.Url("/b/") +
        "\n"
        "timeslot=never\n\tstarttime=0:00\n\tendtime=0:00\n\tusage=0\n"
        "transport=t\n\tmd5size=1000\n\tsplitsize=4000\n"
        "serverpath=p\n\tpath=dir/\n"
        "file=local/f.bin\n\tname=f.bin\n\tsize=10500\n\tpath=p\n\ttransportitem=t\n"
        "file=local/only-a.bin\n\tname=f.bin\n\tsize=10500\n\tpath=p\n\ttransportitem=t\n\tvalidserver=a\n");
    Veltrane::Storage::HttpSource source(&m_manifest, InodeOf("local/f.bin"), 10500);
    m_peer.Log(true);
    for (int i = 0; i < 6; ++i) {
        const size_t count = std::min<size_t>(3000, m_data.size() - 2000 * static_cast<size_t>(i));
        std::string out(count, '\0');
        ASSERT_TRUE(source.Fetch(out.data(), 2000 * i, static_cast<int64_t>(count))) << NewestError();
        EXPECT_EQ(out, m_data.substr(static_cast<size_t>(2000 * i), count));
    }
    for (const auto& request : m_peer.Log(true))
        EXPECT_EQ(request.target.rfind("/b/", 0), 0u) << request.target;
    // The only valid server has no usage now: nothing is asked and the fetch fails.
    Veltrane::Storage::HttpSource onlyA(&m_manifest, InodeOf("local/only-a.bin"), 10500);
    std::string out(100, '\0');
    EXPECT_FALSE(onlyA.Fetch(out.data(), 0, 100));
    EXPECT_TRUE(m_peer.Log().empty());
}

TEST_F(TransportTest, FailedFetchDeactivatesOnlyDeactivatableServers) {
    LoadManifest("server=a\n\tlocation=" + m_peer.Url("/status404/a/") +
                 "\n\tcandeactivate=1\n\tmaxretry=2\n"
                 "server=b\n\tlocation=" +
                 m_peer.Url("/status503/b/") +
                 "\n\tmaxretry=1\n"
                 "file=f.bin\n\tname=dir/plain.bin\n\tsize=10500\n\tvalidserver=a\n"
                 "file=g.bin\n\tname=dir/plain.bin\n\tsize=10500\n\tvalidserver=b\n");
    std::string out(100, '\0');
    m_peer.Log(true);
    Veltrane::Storage::HttpSource viaA(&m_manifest, InodeOf("f.bin"), 10500);
    EXPECT_FALSE(viaA.Fetch(out.data(), 0, 100));
    EXPECT_EQ(m_peer.Log(true).size(), 2u);  // a's maxretry
    EXPECT_FALSE(m_manifest.m_servers.at("a")->m_active);
    Veltrane::Storage::HttpSource viaB(&m_manifest, InodeOf("g.bin"), 10500);
    EXPECT_FALSE(viaB.Fetch(out.data(), 0, 100));
    EXPECT_EQ(m_peer.Log(true).size(), 1u);
    EXPECT_TRUE(m_manifest.m_servers.at("b")->m_active);
    // With a inactive, its file has no server left.
    EXPECT_FALSE(viaA.Fetch(out.data(), 0, 100));
    EXPECT_TRUE(m_peer.Log().empty());
}

}  // namespace
