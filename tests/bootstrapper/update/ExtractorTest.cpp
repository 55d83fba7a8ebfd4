// The extractor: temporary names, replacing an older tree, leftovers, rename retries and roll-back,
// refused names, free space, members other locales hold, and verification.
#include "bootstrapper/update/Extractor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/update/UpdateTestSupport.h"
#include "support/TempDir.h"
#include "tessary/archive/Archive.h"

namespace update_test {
namespace {

using Bootstrapper::BootstrapperException;
using Bootstrapper::ExtractionRecord;
using Bootstrapper::ExtractorHooks;
namespace fs = std::filesystem;
namespace Tessary = Veltrane::Tessary;

// Member names use backslashes, while the snapshots of the disk use slashes. At the first level
// these are just two names, "a.txt" and "d", and each content is five bytes long, which the free
// space case relies on.
const std::vector<std::pair<std::string, std::string>> kNewFiles = {
    {"a.txt", "new a"}, {"d\\b.txt", "new b"}, {"d\\e\\c.txt", "new c"}};

// Gives each test an empty root, a way to open built packages, and a controller, reports and list
// of sleeps to look at. The usual order is WriteOldTree, Open, Record, then ExtractArchive with
// Hooks.
class ExtractorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root is a folder inside the temporary one, so the package files, and any member that
        // climbs out of the root, lie outside the snapshots.
        m_root = m_dir.path() / "root";
        fs::create_directories(m_root);
    }
    void TearDown() override { Close(); }

    // Closes the previous package first, so one handle at most is open. The running number gives
    // each package its own path, and no file of an earlier package is overwritten.
    void Open(const std::vector<uint8_t>& bytes) {
        Close();
        const std::string path = m_dir / ("package" + std::to_string(++m_packages) + ".tsr");
        WriteBytes(path, bytes);
        ASSERT_TRUE(Tessary::ZFileOpenArchive(&m_archive, path.c_str(), 0, 0));
    }
    // Setting the handle to 0 makes a second call do nothing, so Open and TearDown can both call
    // this without checking.
    void Close() {
        if (m_archive != 0) (void)Tessary::ZFileCloseArchive(m_archive);
        m_archive = 0;
    }
    // Copies the current handle, so call it after Open: a record made earlier would hold the
    // handle of a closed package. Tests take a fresh record for each run.
    ExtractionRecord Record() {
        ExtractionRecord record;
        record.root = m_root.string();
        record.archive = m_archive;
        record.controller = &m_controller;
        return record;
    }
    // "d/old-only.txt" is not in the package but lies in a folder the package replaces, so it must
    // vanish. "keep.txt" belongs to no package name and must stay. kOldTree describes the same
    // files, so change the two together.
    void WriteOldTree() {
        WriteBytes(m_root / "a.txt", std::string("old a"));
        WriteBytes(m_root / "d" / "b.txt", std::string("old b"));
        WriteBytes(m_root / "d" / "old-only.txt", std::string("old"));
        WriteBytes(m_root / "keep.txt", std::string("not ours"));
    }
    // The default hooks, except that sleeping just notes the time asked for. Retries then cost no
    // real waiting, and a test can check the pauses. Tests replace further hooks in their own
    // copy.
    ExtractorHooks Hooks() {
        ExtractorHooks hooks = Bootstrapper::DefaultExtractorHooks();
        hooks.sleep = [this](uint32_t ms) { m_slept.push_back(ms); };
        return hooks;
    }

    testing_support::TempDir m_dir;
    fs::path m_root;
    Tessary::ArchiveHandle m_archive = 0;
    int m_packages = 0;
    FakeController m_controller;
    RecordingReports m_reports;
    std::vector<uint32_t> m_slept;
};

// The tree after replacing the one from WriteOldTree, with "/" as the content of a folder. Tests
// that start from an empty root must drop "keep.txt" before comparing.
const std::map<std::string, std::string> kNewTree = {{"a.txt", "new a"},     {"d", "/"},
                                                     {"d/b.txt", "new b"},   {"d/e", "/"},
                                                     {"d/e/c.txt", "new c"}, {"keep.txt", "not ours"}};
const std::map<std::string, std::string> kOldTree = {{"a.txt", "old a"},
                                                     {"d", "/"},
                                                     {"d/b.txt", "old b"},
                                                     {"d/old-only.txt", "old"},
                                                     {"keep.txt", "not ours"}};

// The suffix goes on the first part of the name alone, so a whole folder can later be put in place
// with one rename: "Agent.4711/Agent.exe" becomes "Agent.4711.temp/Agent.exe". Both separators are
// accepted. Empty parts, "." and "..", a leading separator and a drive letter are refused. Length
// is not judged here, so 300 characters pass.
TEST(ExtractorNames, TemporaryPaths) {
    struct Case {
        std::string entry;
        bool ok;
        std::string path;
    };
    const Case cases[] = {
        {"Agent.exe", true, "/r/Agent.exe.temp"},
        {"Agent.4711/Agent.exe", true, "/r/Agent.4711.temp/Agent.exe"},
        {"Agent.4711\\sub\\Agent.exe", true, "/r/Agent.4711.temp/sub/Agent.exe"},
        {"", false, ""},
        {"a/../../x", false, ""},
        {"..\\x", false, ""},
        {"/etc/passwd", false, ""},
        {"\\x", false, ""},
        {"C:\\x", false, ""},
        {"a//b", false, ""},
        {"a/./b", false, ""},
        {"a/", false, ""},
        {std::string(300, 'n'), true, "/r/" + std::string(300, 'n') + ".temp"},
    };
    for (const Case& c : cases) {
        // A marker value: a refused name must leave the output string as it was.
        std::string path = "unchanged";
        EXPECT_EQ(Bootstrapper::MakeTemporaryPath("/r", c.entry, path), c.ok) << c.entry;
        EXPECT_EQ(path, c.ok ? c.path : "unchanged") << c.entry;
    }
}

TEST_F(ExtractorTest, ReplacesTheOlderTreeAndLeavesNoTemporaryNames) {
    WriteOldTree();
    Open(BuildPackage(kNewFiles));
    ExtractionRecord record = Record();
    EXPECT_TRUE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
    // Counts the three files, not the folders "d" and "d/e" made for them.
    EXPECT_EQ(record.extractedFileCount, 3);
    EXPECT_EQ(Snapshot(m_root), kNewTree);
    // A second run over the new tree gives the same tree.
    record = Record();
    EXPECT_TRUE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
    EXPECT_EQ(Snapshot(m_root), kNewTree);
    // Neither the replacing of an old tree nor a repeated run is worth a report; reports are for
    // trouble.
    EXPECT_TRUE(m_reports.All().empty());
}

// "a.txt.temp" and "d.temp" match first-level names of the package and are treated as remains of
// an earlier run. The "x" names have the same endings but no such member, so they belong to
// someone else.
TEST_F(ExtractorTest, RemovesLeftoversOfThePackageOnlyAndKeepsOtherNames) {
    WriteBytes(m_root / "a.txt.temp", std::string("half"));
    WriteBytes(m_root / "d.temp" / "b.txt", std::string("half"));
    WriteBytes(m_root / "x.temp", std::string("someone else's"));
    WriteBytes(m_root / "x.trash" / "f", std::string("someone else's"));
    Open(BuildPackage(kNewFiles));
    ExtractionRecord record = Record();
    EXPECT_TRUE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
    auto tree = Snapshot(m_root);
    EXPECT_EQ(tree.count("x.temp"), 1u);
    EXPECT_EQ(tree.count("x.trash/f"), 1u);
    // Taken out after the check above so that the rest can be compared as a whole. The snapshot
    // lists a folder and its file separately, hence two entries for "x.trash".
    tree.erase("x.temp");
    tree.erase("x.trash");
    tree.erase("x.trash/f");
    auto expected = kNewTree;
    expected.erase("keep.txt");
    EXPECT_EQ(tree, expected);
}

// There are six tries with five pauses between them. Five failures leave the sixth try to succeed;
// six use up all tries, and the extraction ends with code 55.
TEST_F(ExtractorTest, RenameRetries) {
    struct Case {
        int failures;        // renames that fail before they work
        bool placed;         // the new tree is in place
        std::string report;  // the one report sent
    };
    const Case cases[] = {
        {5, true, "2 Retry rename temporary files succeeded after failing"},
        {6, false, "2 Rename Conflicting Files Failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        WriteOldTree();
        Open(BuildPackage(kNewFiles));
        RecordingReports reports;
        m_slept.clear();
        int left = c.failures;
        ExtractorHooks hooks = Hooks();
        // The original function is copied before the hook is replaced. The new hook calls this
        // copy, as calling hooks.rename would lead back to itself.
        auto rename = hooks.rename;
        hooks.rename = [&](const std::string& from, const std::string& to) {
            // The first rename aside of each try fails while failures are left.
            if (to.ends_with("a.txt.trash") && left > 0) {
                --left;
                return false;
            }
            return rename(from, to);
        };
        ExtractionRecord record = Record();
        if (c.placed) {
            EXPECT_TRUE(Bootstrapper::ExtractArchive(record, "", reports, hooks));
            EXPECT_EQ(Snapshot(m_root), kNewTree);
        } else {
            try {
                (void)Bootstrapper::ExtractArchive(record, "", reports, hooks);
                ADD_FAILURE() << "no exception";
            } catch (const BootstrapperException& e) {
                EXPECT_EQ(e.GetCode(), 55);
            }
        }
        // Five pauses of 250 ms in both cases: with six failures no pause follows the last try, so
        // the number is min(6, 5) = 5.
        EXPECT_EQ(m_slept, std::vector<uint32_t>(static_cast<size_t>(std::min(c.failures, 5)), 250u));
        int sent = 0;
        for (const auto& report : reports.All()) {
            sent += report.message == c.report ? 1 : 0;
        }
        // Success after retries is reported once, at the end. The failure text is sent for each
        // failed try, so it appears six times.
        EXPECT_EQ(sent, c.placed ? 1 : 6);
    }
}

TEST_F(ExtractorTest, AFailedRenameIntoPlacePutsTheOldTreeBack) {
    WriteOldTree();
    Open(BuildPackage(kNewFiles));
    ExtractorHooks hooks = Hooks();
    auto rename = hooks.rename;
    hooks.rename = [&](const std::string& from, const std::string& to) {
        // Fails each time the new "d" is to be moved into place, after the old names were moved
        // aside. Every try therefore has to undo its own moves before the next one.
        if (from.ends_with("/d.temp")) return false;
        return rename(from, to);
    };
    ExtractionRecord record = Record();
    try {
        (void)Bootstrapper::ExtractArchive(record, "", m_reports, hooks);
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 55);
    }
    EXPECT_EQ(m_reports.Count("2 Rename Temp Files Failure"), 6);
    // The old tree is whole; only the new ".temp" entries are left beside it.
    auto tree = Snapshot(m_root);
    for (auto it = tree.begin(); it != tree.end();) {
        // Drops the temporary entries that are allowed to remain. Erasing returns the next
        // position, so the iterator is advanced just when nothing was erased.
        it = it->first.starts_with("a.txt.temp") || it->first.starts_with("d.temp") ? tree.erase(it) : ++it;
    }
    EXPECT_EQ(tree, kOldTree);
    // The next run puts the new tree in place.
    record = Record();
    // This run uses the hooks without the failing rename and starts with the temporary names of
    // the failed one still there.
    EXPECT_TRUE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
    auto expected = kNewTree;
    EXPECT_EQ(Snapshot(m_root), expected);
}

TEST_F(ExtractorTest, FailuresLeaveTheOldTreeAndRaiseTheirCodes) {
    struct Case {
        std::string what;
        std::vector<std::pair<std::string, std::string>> files;
        uint64_t freeSpace;
        int32_t code;
        std::string report;  // kind and text of the report sent
    };
    // With 4 bytes free, the reported need is 5, the length of a single member and not the 15 of
    // all three. The other cases get the largest number as free space, so that their names alone
    // can make them fail. The 300 character name is well formed but, with its suffix, exceeds the
    // 255 bytes that common file systems allow, so it fails with 54 and not 53.
    const Case cases[] = {
        {"free space", kNewFiles, 4, 12, "code 12 5"},
        {"name outside the root", {{"a.txt", "x"}, {"d\\..\\..\\escape.txt", "x"}}, ~0ull, 53, ""},
        {"absolute name", {{"\\etc\\x", "x"}}, ~0ull, 53, ""},
        {"overlong name", {{std::string(300, 'n'), "x"}}, ~0ull, 54, "error 2 Enumerate Archive Failure: 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        WriteOldTree();
        Open(BuildPackage(c.files));
        RecordingReports reports;
        ExtractorHooks hooks = Hooks();
        hooks.freeSpace = [&](const std::string&) { return c.freeSpace; };
        ExtractionRecord record = Record();
        try {
            (void)Bootstrapper::ExtractArchive(record, "", reports, hooks);
            ADD_FAILURE() << "no exception";
        } catch (const BootstrapperException& e) {
            EXPECT_EQ(e.GetCode(), c.code);
        }
        // From the root, "d\..\..\escape.txt" leads to the temporary folder just above, so this is
        // where the file would appear if the name were followed.
        EXPECT_FALSE(fs::exists(m_dir.path() / "escape.txt"));
        auto tree = Snapshot(m_root);
        // Temporary names may be left behind by a failed run. What counts is that the old names
        // were not touched.
        std::erase_if(tree, [](const auto& entry) { return entry.first.find(".temp") != std::string::npos; });
        EXPECT_EQ(tree, kOldTree);
        if (!c.report.empty()) {
            const auto all = reports.All();
            ASSERT_FALSE(all.empty());
            // The first report is what counts. For the kind "code" the context is compared as
            // well, since it carries the size in the free space case.
            EXPECT_EQ(all.front().kind + " " + all.front().message +
                          (all.front().kind == "code" ? " " + all.front().context : ""),
                      c.report);
        }
    }
}

// "a.txt" can be extracted, but "d\b.txt" has no copy except the one under locale 1031. The whole
// package is refused with 53, the same code as for a refused name, and the old tree stays in place
// even for the member that was fine.
TEST_F(ExtractorTest, AMemberStoredOnlyUnderAnotherLocaleIsRefusedBeforeAnythingMoves) {
    WriteOldTree();
    Build::ArchivePlan plan;
    plan.attributesFlags = 4;
    Build::FilePlan plain;
    plain.name = "a.txt";
    plain.data = Bytes("new a");
    Build::FilePlan german;
    german.name = "d\\b.txt";
    german.data = Bytes("neu b");
    german.locale = 1031;
    plan.files = {plain, german};
    Open(Build::BuildArchive(plan));
    ExtractionRecord record = Record();
    try {
        (void)Bootstrapper::ExtractArchive(record, "", m_reports, Hooks());
        ADD_FAILURE() << "no exception";
    } catch (const BootstrapperException& e) {
        EXPECT_EQ(e.GetCode(), 53);
    }
    auto tree = Snapshot(m_root);
    std::erase_if(tree, [](const auto& entry) { return entry.first.find(".temp") != std::string::npos; });
    EXPECT_EQ(tree, kOldTree);
}

// A quit is not an error: the result is false and no exception is thrown. The snapshot is compared
// unfiltered here, so not even a temporary name may remain when the quit came before the start.
TEST_F(ExtractorTest, AQuitStopsWithoutPuttingTheTreeInPlace) {
    WriteOldTree();
    Open(BuildPackage(kNewFiles));
    m_controller.Quit();
    ExtractionRecord record = Record();
    EXPECT_FALSE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
    auto tree = Snapshot(m_root);
    EXPECT_EQ(tree, kOldTree);
}

TEST_F(ExtractorTest, ExtractedFilesAreWritableByTheirOwnerOnly) {
    // With an empty mask the system removes no permission bits, so what is found below is what the
    // extractor itself asked for.
    const mode_t old = ::umask(0);
    Open(BuildPackage(kNewFiles));
    ExtractionRecord record = Record();
    // The result is kept and checked after the mask is restored. ASSERT_TRUE leaves the test on
    // failure, and the empty mask would then stay for the tests that follow.
    const bool placed = Bootstrapper::ExtractArchive(record, "", m_reports, Hooks());
    ::umask(old);
    ASSERT_TRUE(placed);
    // Folders are visited as well as files, so neither may be writable by group or others.
    for (const auto& entry : fs::recursive_directory_iterator(m_root)) {
        const auto perms = fs::status(entry.path()).permissions();
        EXPECT_EQ(perms & (fs::perms::group_write | fs::perms::others_write), fs::perms::none)
            << entry.path();
    }
}

TEST_F(ExtractorTest, ProgramsAmongThePackageFilesCanBeRun) {
    // The literal is split because a hex escape takes in every hex digit that follows: written in
    // one piece, the E of "ELF" would become part of the first byte.
    const std::string elf(
        "\x7F"
        "ELF\x02\x01\x01 the agent's image",
        24);
    // The content decides, by its first bytes. "agent.dat" begins with the letters ELF but lacks
    // the 0x7F byte in front of them, so it must not become runnable.
    Open(BuildPackage(
        {{"Agent.exe", elf}, {"tool.sh", "#!/bin/sh\nexit 0\n"}, {"agent.dat", "ELF is not first"}}));
    ExtractionRecord record = Record();
    ASSERT_TRUE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
    const auto runnable = [this](const char* name) {
        return (fs::status(m_root / name).permissions() & fs::perms::owner_exec) != fs::perms::none;
    };
    EXPECT_TRUE(runnable("Agent.exe"));
    EXPECT_TRUE(runnable("tool.sh"));
    EXPECT_FALSE(runnable("agent.dat"));
    EXPECT_EQ(fs::status(m_root / "Agent.exe").permissions() & fs::perms::others_write, fs::perms::none);
}

// Each case extracts an intact tree, damages it and then verifies it against the open package.
TEST_F(ExtractorTest, VerificationOfTheExtractedTree) {
    struct Case {
        std::string what;
        bool withMd5;
        std::function<void(const fs::path&)> damage;
        bool intact;
        std::string report;
        std::string context;
    };
    // "NEW A" has the same five bytes of length as "new a", so the size check passes and the
    // digest has to find it; "new a!" has six and already fails on size. A package without digests
    // fails on an untouched tree, because what cannot be compared does not count as intact.
    const Case cases[] = {
        {"intact", true, [](const fs::path&) {}, true, "", ""},
        {"missing file", true, [](const fs::path& r) { fs::remove(r / "d" / "b.txt"); }, false,
         "2 Verify File failure", "d\\b.txt"},
        {"size mismatch", true, [](const fs::path& r) { WriteBytes(r / "a.txt", std::string("new a!")); },
         false, "2 Verify File failure", "a.txt"},
        {"digest mismatch", true, [](const fs::path& r) { WriteBytes(r / "a.txt", std::string("NEW A")); },
         false, "2 Verify File failure", "a.txt"},
        {"no stored digest", false, [](const fs::path&) {}, false, "2 Verify File failure", "a.txt"},
        {"missing folder", true, [](const fs::path& r) { fs::remove_all(r / "d" / "e"); }, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        Open(BuildPackage(kNewFiles, c.withMd5));
        ExtractionRecord record = Record();
        ASSERT_TRUE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
        c.damage(m_root);
        // Separate from the reports of the extraction, so the counts below cover the verification
        // alone.
        RecordingReports reports;
        Tessary::Enumerator* enumerator = nullptr;
        // Verification walks an enumerator that the caller opens and must close again, whatever
        // the outcome.
        ASSERT_TRUE(Bootstrapper::OpenExtractionEnumerator(record, "", &enumerator));
        EXPECT_EQ(Bootstrapper::VerifyExtraction(record, enumerator, reports), c.intact);
        (void)Tessary::ZFileCloseEnumerator(enumerator);
        const auto all = reports.All();
        // Verification stops at the first difference, so a damaged tree gives exactly one report.
        EXPECT_EQ(all.size(), c.intact ? 0u : 1u);
        if (!c.report.empty() && !all.empty()) {
            EXPECT_EQ(all.front().message, c.report);
            EXPECT_EQ(all.front().context, c.context);
        }
        if (c.what == "missing folder" && !all.empty()) {
            // The folder's own file is checked first or the folder is: either report names what is gone.
            EXPECT_TRUE(all.front().message == "2 No Directory Found" ||
                        all.front().message == "2 Verify File failure");
        }
    }
    // A quit is no proof of an intact tree.
    Open(BuildPackage(kNewFiles));
    ExtractionRecord record = Record();
    ASSERT_TRUE(Bootstrapper::ExtractArchive(record, "", m_reports, Hooks()));
    // The extraction is finished and intact at this point, so the quit is the one reason for the
    // false below. The record points at this same controller, which is how verification learns of
    // it.
    m_controller.Quit();
    Tessary::Enumerator* enumerator = nullptr;
    ASSERT_TRUE(Bootstrapper::OpenExtractionEnumerator(record, "", &enumerator));
    EXPECT_FALSE(Bootstrapper::VerifyExtraction(record, enumerator, m_reports));
    (void)Tessary::ZFileCloseEnumerator(enumerator);
}

}  // namespace
}  // namespace update_test
