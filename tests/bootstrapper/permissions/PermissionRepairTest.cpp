// The permission walk over small trees: depth, filter, read-only files, repair-always, refused tops and
// links swapped in while it runs.
#include "bootstrapper/permissions/PermissionRepair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bootstrapper/worker/adapters/PermissionRepairAdapter.h"
#include "platform/fs/Nodes.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace {

namespace fs = std::filesystem;
using Bootstrapper::PermissionRepair;
using Bootstrapper::PermissionRepairOptions;

// Stands in for the installing user when the tests run as root: an unprivileged id the tree is given to.
constexpr uint32_t TEST_UID = 4242;
// Own writes the one id it is given as both owner and group, so this has to equal TEST_UID.
constexpr uint32_t TEST_GID = 4242;

// Reads the status from an opened handle. The checks are EXPECT because ASSERT needs a function
// without a result, so after a failed open the caller still gets a status object and the test goes
// on, marked as failed.
platform::fs::NodeStatus Status(const fs::path& path) {
    int node = -1;
    platform::fs::NodeStatus status;
    EXPECT_EQ(platform::fs::OpenNode(-1, path.c_str(), &node), 0u) << path;
    EXPECT_EQ(platform::fs::StatNode(node, &status), 0u);
    (void)platform::fs::CloseNode(node);
    return status;
}

// The tests compare this with plain values such as 0644, so mode must hold the permission bits
// without the file type bits.
uint32_t ModeOf(const fs::path& path) {
    return Status(path).mode;
}

// Sets the exact mode, whatever the umask was. It throws when the change fails and, as
// fs::permissions does by default, acts on the target of a link.
void SetMode(const fs::path& path, uint32_t mode) {
    fs::permissions(path, static_cast<fs::perms>(mode), fs::perm_options::replace);
}

// The mode comes last, because a file that is already 0444 could not be opened for writing by an
// ordinary user. Parent folders made here keep the mode the umask gives them, so a test that
// checks a folder's mode sets it first.
void Touch(const fs::path& path, uint32_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "data";
    SetMode(path, mode);
}

class Tree : public ::testing::Test {
protected:
    // Builds F/a.txt, F/S/b.txt and F/S/SS/c.txt, one file per level, so the list of visited files
    // tells how deep a walk went. The top is set to 0755 because a umask that leaves it writable
    // for others would make the walk refuse it.
    Tree() : m_top(m_dir.path() / "F") {
        fs::create_directories(m_top / "S" / "SS");
        SetMode(m_top, 0755);
        Touch(m_top / "a.txt");
        Touch(m_top / "S" / "b.txt");
        Touch(m_top / "S" / "SS" / "c.txt");
        m_self = platform::fs::EffectiveCredentials();
        m_user = m_self;
        // HasAccess grants root everything, so a walk for root would find nothing to repair. The
        // tree is then repaired for TEST_UID instead.
        if (m_self.uid == 0) {
            m_user = platform::proc::Credentials{TEST_UID, TEST_GID, {}, "", ""};
        }
    }

    // Gives the tree to the test user (a no-op when the tests do not run as root).
    void GiveTree() {
        if (m_self.uid != 0) return;
        for (const auto& entry : fs::recursive_directory_iterator(m_top)) {
            // Links stay as they are, and the iterator does not enter linked folders by default. A
            // hard link counts as a regular file here, so its shared node does change owner.
            if (!entry.is_symlink()) Own(entry.path(), TEST_UID);
        }
        // The iterator yields only what lies below its start, so the top needs its own call.
        Own(m_top, TEST_UID);
    }
    static void Own(const fs::path& path, uint32_t uid) {
        int node = -1;
        ASSERT_EQ(platform::fs::OpenNode(-1, path.c_str(), &node), 0u);
        EXPECT_EQ(platform::fs::SetNodeOwner(node, uid, uid), 0u);
        (void)platform::fs::CloseNode(node);
    }

    PermissionRepair Repair(bool streaming = false) {
        PermissionRepairOptions options;
        options.user = m_user;
        // Captures the flag by value, because the callback is used after this function has
        // returned.
        options.streamingActive = [streaming] { return streaming; };
        return PermissionRepair(options);
    }

    // Every file the walk looks at, through a filter that skips none.
    std::vector<std::string> Visited(int32_t depth, bool repairAlways = false) {
        std::vector<std::string> seen;
        PermissionRepair repair = Repair();
        EXPECT_TRUE(repair.RepairPermissionsTree(
            [&](const std::string& name) {
                seen.push_back(name);
                // False means "do not skip". The filter gets bare file names and no folders, which
                // is why the expected lists hold "b.txt" and never "S".
                return false;
            },
            depth, m_top.string(), repairAlways));
        // Directory order is not defined, so the names are sorted before they are compared.
        std::sort(seen.begin(), seen.end());
        return seen;
    }

    // Must stay declared before m_top, whose initialiser uses its path.
    testing_support::TempDir m_dir;
    fs::path m_top;
    platform::proc::Credentials m_self;
    // The user the tree is repaired for; it differs from m_self only when the tests run as root.
    platform::proc::Credentials m_user;
};

TEST(DefaultEntryFilter, ExtensionsWithoutRegardToCase) {
    struct Case {
        const char* name;
        bool streaming;
        bool skipped;
    };
    // The log and .DS_Store rows are skipped in either state, .lock only while streaming. Only the
    // end of the name counts: "a.log.txt" is kept, and so is "log", which has no dot.
    const Case cases[] = {
        {".DS_Store", false, true}, {"x.ds_store", false, true}, {"setup.log", false, true},
        {"setup.LOG", true, true},  {"data.lock", false, false}, {"data.Lock", true, true},
        {"log", false, false},      {"a.log.txt", false, false}, {"Agent.exe", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bootstrapper::DefaultEntryFilter(c.name, c.streaming), c.skipped)
            << c.name << " " << c.streaming;
    }
}

TEST(HasAccess, OwnerGroupOtherAndRoot) {
    const platform::proc::Credentials user{1000, 100, {20}, "", ""};
    struct Case {
        bool folder;
        uint32_t mode;
        uint32_t uid;
        uint32_t gid;
        bool granted;
    };
    // A folder needs read, write and search: 0700 passes for its owner, 0500 and 0600 do not. An
    // owned file needs only the read bit, so 0400 passes and 0200 fails. Through group or other a
    // file needs read and write: with group 100, 0644 fails and 0664 passes. Group 20 is a
    // supplementary group and counts the same way.
    const Case cases[] = {
        {true, 0700, 1000, 1, true},   {true, 0500, 1000, 1, false}, {true, 0600, 1000, 1, false},
        {false, 0600, 1000, 1, true},  {false, 0400, 1000, 1, true},  // read-only: cleared apart
        {false, 0200, 1000, 1, false}, {false, 0644, 0, 100, false}, {false, 0664, 0, 100, true},
        {false, 0664, 0, 20, true},    {true, 0775, 0, 20, true},    {true, 0755, 0, 20, false},
        {false, 0666, 0, 1, true},     {false, 0644, 0, 1, false},
    };
    for (const Case& c : cases) {
        platform::fs::NodeStatus status;
        status.isDirectory = c.folder;
        status.isRegular = !c.folder;
        status.mode = c.mode;
        status.uid = c.uid;
        status.gid = c.gid;
        EXPECT_EQ(Bootstrapper::HasAccess(status, user), c.granted) << std::oct << c.mode << " " << c.uid;
        // Default credentials act as root, so even the rows refused above are granted.
        EXPECT_TRUE(Bootstrapper::HasAccess(status, platform::proc::Credentials{}));  // root
    }
}

TEST_F(Tree, DepthLimitsTheWalkUnlessAFolderNeededRepair) {
    GiveTree();
    // Depth counts levels of files: 0 looks at none, 1 at those directly in F, 2 adds those in S,
    // and -1 sets no limit.
    EXPECT_EQ(Visited(0), std::vector<std::string>{});
    EXPECT_EQ(Visited(1), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(Visited(2), (std::vector<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(Visited(-1), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

    // A sub-sub-folder the user cannot write is repaired, and then its contents are walked.
    SetMode(m_top / "S" / "SS", 0500);
    testing_support::LogCapture log;
    // Depth 2 would end before the files of SS, but repairing SS extends the walk into it, so
    // c.txt appears.
    EXPECT_EQ(Visited(2), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));
    // The owner gets the missing write bit, 0500 to 0700, and group and other gain nothing.
    EXPECT_EQ(ModeOf(m_top / "S" / "SS"), 0700u);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"I Successfully repaired the folder permissions of '" +
                                                    (m_top / "S" / "SS").string() + "'"});
    // Fine now: walked no further than the depth again.
    EXPECT_EQ(Visited(2), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(Tree, ReadOnlyFileGetsWriteAccessBackOnce) {
    Touch(m_top / "S" / "ro.dat", 0444);
    GiveTree();
    testing_support::LogCapture log;
    PermissionRepair repair = Repair();
    EXPECT_TRUE(repair.RepairPermissionsTree(-1, m_top.string(), false));
    // HasAccess accepts a 0444 file for its owner, so the write bit comes back in a separate step
    // with its own log message: 0444 becomes 0644.
    EXPECT_EQ(ModeOf(m_top / "S" / "ro.dat"), 0644u);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"I Successfully set the file attributes of '" +
                                                    (m_top / "S" / "ro.dat").string() + "'"});
    // Without this the second walk could not be shown to log nothing.
    log.Clear();
    EXPECT_TRUE(repair.RepairPermissionsTree(-1, m_top.string(), false));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST_F(Tree, FilterSkipsFilesNeverFolders) {
    Touch(m_top / "setup.log", 0444);
    Touch(m_top / "stream.lock", 0444);
    Touch(m_top / ".DS_Store", 0444);
    // The folder's name would match the filter if folders were passed to it. The file inside
    // becoming writable proves that they are not.
    Touch(m_top / "cache.log" / "inside.dat", 0444);
    GiveTree();
    EXPECT_TRUE(Repair(false).RepairPermissionsTree(-1, m_top.string(), false));
    EXPECT_EQ(ModeOf(m_top / "setup.log"), 0444u);
    EXPECT_EQ(ModeOf(m_top / ".DS_Store"), 0444u);
    EXPECT_EQ(ModeOf(m_top / "stream.lock"), 0644u);  // streaming not active
    EXPECT_EQ(ModeOf(m_top / "cache.log" / "inside.dat"), 0644u);

    // The first walk made this file writable, so it is set back before the walk with streaming
    // active.
    SetMode(m_top / "stream.lock", 0444);
    EXPECT_TRUE(Repair(true).RepairPermissionsTree(-1, m_top.string(), false));
    EXPECT_EQ(ModeOf(m_top / "stream.lock"), 0444u);
    EXPECT_EQ(ModeOf(m_top / "setup.log"), 0444u);
}

TEST_F(Tree, RepairAlwaysRepairsEveryEntryAndWalksTheWholeTree) {
    GiveTree();
    SetMode(m_top / "S", 0777);
    Touch(m_top / "tool", 0775);
    // The file was made after GiveTree, so in a run as root it still belongs to root.
    if (m_self.uid == 0) Own(m_top / "tool", TEST_UID);
    // Depth 0 alone would visit nothing; the repair-always flag overrides it.
    EXPECT_EQ(Visited(0, true), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "tool"}));
    testing_support::LogCapture log;
    EXPECT_TRUE(Repair().RepairPermissionsTree(0, m_top.string(), true));
    // The walk inside Visited has already repaired everything, yet each of the three folders and
    // four files is repaired and logged again.
    EXPECT_EQ(log.Lines().size(), 7u);  // F, S, SS, a.txt, b.txt, c.txt, tool
    for (const std::string& line : log.Lines())
        EXPECT_EQ(line.rfind("I Successfully repaired the ", 0), 0u) << line;
    // Writable by the owner only; the executable stays one, data files never become one.
    EXPECT_EQ(ModeOf(m_top / "S"), 0755u);
    EXPECT_EQ(ModeOf(m_top / "a.txt"), 0644u);
    EXPECT_EQ(ModeOf(m_top / "tool"), 0755u);
}

TEST_F(Tree, EntriesOfOthersAreGivenToTheUser) {
    if (m_self.uid != 0) GTEST_SKIP() << "only root can give files away";
    GiveTree();
    // With these owners the test user falls into the "other" class: 0644 gives it only read on
    // b.txt, and 0755 gives it no write on SS. Both fail HasAccess and need a new owner.
    Own(m_top / "S" / "b.txt", 0);
    Own(m_top / "S" / "SS", 5555);
    // SS was created under the umask, so its mode is fixed here for the comparison after the walk.
    SetMode(m_top / "S" / "SS", 0755);
    EXPECT_TRUE(Repair().RepairPermissionsTree(-1, m_top.string(), false));
    EXPECT_EQ(Status(m_top / "S" / "b.txt").uid, TEST_UID);
    EXPECT_EQ(Status(m_top / "S" / "SS").uid, TEST_UID);
    EXPECT_EQ(ModeOf(m_top / "S" / "SS"), 0755u);
    EXPECT_EQ(ModeOf(m_top / "S" / "b.txt"), 0644u);
}

TEST_F(Tree, RefusesATopOthersMayWriteOrOwn) {
    GiveTree();
    SetMode(m_top, 0777);
    Touch(m_top / "ro.dat", 0444);
    testing_support::LogCapture log;
    EXPECT_FALSE(Repair().RepairPermissionsTree(-1, m_top.string(), true));
    // One error line and no repair line show that the walk ended at the top, even with
    // repair-always set.
    EXPECT_EQ(log.Lines(),
              std::vector<std::string>{"E Failed to fix the folder permissions of '" + m_top.string() + "'"});
    EXPECT_EQ(ModeOf(m_top), 0777u);
    EXPECT_EQ(ModeOf(m_top / "ro.dat"), 0444u);
    if (m_self.uid == 0) {
        // With the mode back at 0755, the foreign owner is the only reason left to refuse.
        SetMode(m_top, 0755);
        Own(m_top, 5555);
        EXPECT_FALSE(Repair().RepairPermissionsTree(-1, m_top.string(), true));
        EXPECT_EQ(ModeOf(m_top / "ro.dat"), 0444u);
    }
}

TEST_F(Tree, MissingPathHasNoProblem) {
    EXPECT_TRUE(Repair().RepairPermissionsTree(-1, (m_dir.path() / "missing").string(), true));
    Bootstrapper::PermissionRepairAdapter adapter;
    // The adapter takes the path before the depth, the other way round from PermissionRepair.
    EXPECT_TRUE(adapter.RepairPermissionsTree((m_dir.path() / "missing").string(), -1, false));
}

TEST_F(Tree, LinksAreNeverFollowed) {
    const fs::path outside = m_dir.path() / "outside";
    Touch(outside / "secret.dat", 0400);
    fs::create_symlink(outside, m_top / "S" / "linked");
    fs::create_symlink(outside / "secret.dat", m_top / "secret.dat");
    // A hard link is a regular file to the walk but shares its node with secret.dat, so repairing
    // it here would change the file outside as well.
    fs::create_hard_link(outside / "secret.dat", m_top / "hard.dat");
    GiveTree();
    // Taken after GiveTree, which in a run as root has already changed the owner of secret.dat
    // through hard.dat.
    const auto before = Status(outside / "secret.dat");
    EXPECT_TRUE(Repair().RepairPermissionsTree(-1, m_top.string(), true));
    const auto after = Status(outside / "secret.dat");
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.uid, before.uid);
    // A link given as the top is not walked either.
    fs::create_symlink(outside, m_dir.path() / "top-link");
    // A trailing slash makes ordinary path lookup go through the link to its folder, so this form
    // checks that the top is still recognised as a link.
    EXPECT_TRUE(Repair().RepairPermissionsTree(-1, (m_dir.path() / "top-link").string() + "/", true));
    EXPECT_EQ(ModeOf(outside), Status(outside).mode);
    EXPECT_EQ(Status(outside / "secret.dat").mode, 0400u);
}

TEST_F(Tree, FoldersSwappedForLinksMidWalkLeaveTheOutsideAlone) {
    const fs::path outside = m_dir.path() / "outside";
    for (int i = 0; i < 20; ++i) Touch(outside / ("o" + std::to_string(i)) / "secret.dat", 0400);
    // Touch left these folders with the umask's mode; 0700 gives the final check a known value.
    for (int i = 0; i < 20; ++i) SetMode(outside / ("o" + std::to_string(i)), 0700);
    for (int i = 0; i < 20; ++i) Touch(m_top / ("d" + std::to_string(i)) / "x" / "f.dat", 0444);
    GiveTree();
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        // Renames each folder away and puts a link to the outside in its place, and back again.
        for (int round = 0; !stop.load(); ++round) {
            const std::string name = "d" + std::to_string(round % 20);
            // Renames can fail while the walk is busy, and an exception leaving the thread would
            // end the process, so errors go into ec and are ignored.
            std::error_code ec;
            fs::rename(m_top / name, m_top / (name + ".away"), ec);
            fs::create_directory_symlink(outside / ("o" + std::to_string(round % 20)), m_top / name, ec);
            std::this_thread::yield();
            // Removes the link. If the real folder is still there, remove fails because it is not
            // empty, and the tree stays whole.
            fs::remove(m_top / name, ec);
            fs::rename(m_top / (name + ".away"), m_top / name, ec);
        }
    });
    PermissionRepair repair = Repair();
    // A walk may fail when a folder vanishes under it, so the results are dropped; only the state
    // outside counts.
    for (int i = 0; i < 40; ++i) (void)repair.RepairPermissionsTree(-1, m_top.string(), true);
    stop = true;
    // Joined before the checks, since the thread uses locals by reference and destroying a
    // joinable std::thread ends the process.
    swapper.join();
    for (int i = 0; i < 20; ++i) {
        const fs::path folder = outside / ("o" + std::to_string(i));
        EXPECT_EQ(ModeOf(folder), 0700u);
        // A repair that went through a link would have set the mode or, in a run as root, given
        // the node to TEST_UID.
        EXPECT_EQ(Status(folder).uid, m_self.uid);
        EXPECT_EQ(ModeOf(folder / "secret.dat"), 0400u);
        EXPECT_EQ(Status(folder / "secret.dat").uid, m_self.uid);
    }
}

TEST_F(Tree, CheckAccessAndRepairPermissionsOfOneEntry) {
    GiveTree();
    SetMode(m_top / "S", 0500);
    PermissionRepair repair = Repair();
    if (m_user.uid != 0) {
        EXPECT_FALSE(repair.CheckAccess((m_top / "S").string()));
    }
    EXPECT_TRUE(repair.RepairPermissions((m_top / "S").string()));
    EXPECT_TRUE(repair.CheckAccess((m_top / "S").string()));
    // For a single entry a missing path is a failure, whereas the tree walk reports success for
    // one.
    EXPECT_FALSE(repair.CheckAccess((m_dir.path() / "missing").string()));
    EXPECT_FALSE(repair.RepairPermissions((m_dir.path() / "missing").string()));
}

}  // namespace
