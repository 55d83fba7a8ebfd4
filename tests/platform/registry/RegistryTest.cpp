// The registry store: typed values, names without regard to case, atomic replacement, damaged stores.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error/Win32Error.h"
#include "platform/process/Proc.h"
#include "platform/registry/Registry.h"
#include "support/TempDir.h"

namespace platform::registry {
namespace {

// A text and a number joined by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "text" + string.
std::string Numbered(std::string text, long long number) {
    // The text is taken by value, so appending changes only this copy.
    text += std::to_string(number);
    return text;
}

// Key path of three levels split by backslashes; the tests store under it unless the path itself
// is what they try.
const std::string kKey = "Software\\Veltrane Entertainment\\Veltrane Error";

// Gives each test a store of its own in a fresh temporary folder, so the hives start out empty and
// the real registry files stay untouched. The environment changes and the test root hold for the
// whole process, which is why TearDown has to undo both.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Run by root under sudo, the user hive would be the invoking user's: these tests are about root's.
        for (const char* name : {"PKEXEC_UID", "SUDO_UID", "SUDO_GID"}) {
            // An unset variable is saved as nullopt, apart from one set to an empty text, so
            // TearDown can tell which of the two to bring back.
            m_savedEnvironment.emplace_back(name, proc::GetEnvironment(name));
            (void)proc::SetEnvironment(name, nullptr);
        }
        // From here on StorePath answers with paths below the temporary folder. The damage report
        // is taken and dropped right after, so that one left by an earlier test is not counted
        // against this one.
        SetRootForTesting(m_temp.path().c_str());
        (void)TakeDamageReport();
    }
    // Runs before m_temp is destroyed, so the registry stops pointing at the folder before the
    // folder goes.
    void TearDown() override {
        SetRootForTesting(nullptr);
        // A variable that was unset before is given back as nullptr, not as an empty text.
        for (const auto& [name, value] : m_savedEnvironment)
            (void)proc::SetEnvironment(name.c_str(), value ? value->c_str() : nullptr);
    }

    // Reads the whole file in binary mode, so the bytes compare exactly. A file that cannot be
    // opened gives an empty string, not an error.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Root of both hives during a test; as a member it outlives TearDown.
    testing_support::TempDir m_temp;
    // Name and former value of each variable that SetUp clears.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_savedEnvironment;
};

// Round trip through the store file for texts, numbers and bytes, with the edge values of each
// type.
TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheirStoreFile) {
    // The texts cover the empty one, characters that JSON must escape, a control character and
    // UTF-8 of two and three bytes. 0xFFFFFFFF would come back wrong if numbers were read as
    // signed 32 bits, and the last binary holds a zero byte in first place.
    const Value values[] = {
        Value::String("8E3F0A52-1B6C-4D2E-9F07-3A5B6C7D8E9F"),
        Value::String(""),
        Value::String("quote \" backslash \\ tab \t newline \n ünïcödé 漢字 \x01"),
        Value::Dword(0),
        Value::Dword(7),
        Value::Dword(0xFFFFFFFF),
        Value::Binary({}),
        Value::Binary({0x00, 0xFF, 0x10, 0x7F}),
    };
    // All values are written before the first is read, so each write must also keep the ones
    // stored before it.
    for (size_t i = 0; i < std::size(values); ++i) {
        ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, Numbered("v", i), values[i]), 0u) << i;
    }
    for (size_t i = 0; i < std::size(values); ++i) {
        Value read;
        ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, Numbered("v", i), &read), 0u) << i;
        // The data alone cannot tell the empty string from the empty binary, since both have no
        // bytes; the type does.
        EXPECT_EQ(read.type, values[i].type) << i;
        EXPECT_EQ(read.data, values[i].data) << i;
    }
    // The user hive lies in its own subfolder of the root that SetUp has set.
    EXPECT_EQ(StorePath(Hive::CurrentUser), m_temp.path().string() + "/user/registry.json");
    EXPECT_TRUE(std::filesystem::exists(StorePath(Hive::CurrentUser)));
    EXPECT_FALSE(TakeDamageReport());
}

TEST_F(RegistryTest, NamesCompareWithoutRegardToCase) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "UserUUID", Value::String("a")), 0u);
    // Both the key path and the value name differ in case from the first write, yet this must
    // replace "a" and not add a second value.
    ASSERT_EQ(SetValue(Hive::CurrentUser, "SOFTWARE\\veltrane entertainment\\VELTRANE ERROR", "useruuid",
                       Value::String("b")),
              0u);
    Value read;
    ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, "USERUUID", &read), 0u);
    // The data is the text's bytes without a closing zero; with one, this string would be two
    // characters long and not equal "b".
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "b");
    EXPECT_TRUE(KeyExists(Hive::CurrentUser, "software\\VELTRANE ENTERTAINMENT\\veltrane error"));
}

// An absent store, key, value or hive is answered with the same code, 2, for reading; deleting
// from an absent key gives it too.
TEST_F(RegistryTest, MissingKeysAndValues) {
    Value read;
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "UserUUID", &read), 2u);
    EXPECT_EQ(DeleteValue(Hive::CurrentUser, kKey, "UserUUID"), 2u);
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "B", &read), 2u);
    // A key below an existing one does not count as existing and does not show its parent's
    // values.
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey + "\\Sub", "A", &read), 2u);
    EXPECT_EQ(QueryValue(Hive::LocalMachine, kKey, "A", &read), 2u);  // the hives are apart
    EXPECT_EQ(DeleteValue(Hive::CurrentUser, kKey, "A"), 0u);
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 2u);
    EXPECT_FALSE(KeyExists(Hive::CurrentUser, kKey));  // its last value went with it
}

// A refused write must leave the store file byte for byte as it was, which is why its text is kept
// before and compared after.
TEST_F(RegistryTest, BadRequestsChangeNothing) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    const std::string before = ReadFile(StorePath(Hive::CurrentUser));
    EXPECT_EQ(SetValue(Hive::CurrentUser, "", "A", Value::Dword(1)), 87u);
    // A key name of 300 characters is refused with the same code as an empty path.
    EXPECT_EQ(SetValue(Hive::CurrentUser, std::string(300, 'k'), "A", Value::Dword(1)), 87u);
    // A dword must have exactly four bytes; this one brings two. The next request has a type
    // number that the store does not know.
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value{kTypeDword, {1, 2}}), kErrorInvalidData);
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value{99, {}}), kErrorInvalidData);
    // One byte more than 1 MiB (1048577 bytes). Exactly 1 MiB is still accepted, as the test on
    // outgrowing the store shows.
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value::Binary(std::vector<uint8_t>((1u << 20) + 1))),
              kErrorInvalidData);
    EXPECT_EQ(ReadFile(StorePath(Hive::CurrentUser)), before);
}

// A store that cannot be read is renamed, not overwritten: the first call to meet it fails with
// kErrorBadDatabase and leaves a report with the new path, and the next call finds no store and
// answers 2.
TEST_F(RegistryTest, DamagedStoreIsSetAsideNotEmptied) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    const std::string path = StorePath(Hive::CurrentUser);
    // Beyond broken JSON the list has well-formed JSON with bad content: a number above
    // 4294967295, binary text of three characters where a byte takes two, half of a surrogate
    // pair, a value without data, and two names that differ only in case.
    const std::vector<std::string> damages = {
        "{ \"Software\": { \"A\": {\"type\": \"dword\", \"data\": 1} }",  // cut short
        "",
        "not json",
        "{\"K\": {\"A\": {\"type\": \"dword\", \"data\": 99999999999}}}",
        "{\"K\": {\"A\": {\"type\": \"binary\", \"data\": \"abc\"}}}",
        "{\"K\": {\"A\": {\"type\": \"string\", \"data\": \"\\ud800\"}}}",
        "{\"K\": {\"A\": {\"type\": \"string\"}}}",
        "{\"K\": {\"A\": {\"type\": \"string\", \"data\": \"x\"}, \"a\": {\"type\": \"string\", \"data\": "
        "\"y\"}}}",
        "{} trailing",
    };
    for (const std::string& damage : damages) {
        // Written straight over the store file, past the registry functions. The temporary stream
        // is closed at the end of the statement, so the damage is on disk before the query.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damage;
        Value read;
        EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), kErrorBadDatabase) << damage;
        // The report holds the path the damaged file was moved to.
        const std::optional<std::string> aside = TakeDamageReport();
        ASSERT_TRUE(aside) << damage;
        // The damaged bytes are kept as they were, so what the user had can still be looked at.
        EXPECT_EQ(ReadFile(*aside), damage);
        EXPECT_FALSE(std::filesystem::exists(path));
        // The error is given once; with the file moved away, the value is simply missing.
        EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 2u);
        // Clears the copy away, so the next round deals with its own damage alone.
        std::filesystem::remove(*aside);
    }
    // A write that meets a damaged store sets it aside too, and starts a fresh one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "{{{";
    // Unlike a query, a write does not fail on the damaged store: it succeeds, and the report is
    // the sign that something was set aside.
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value::Dword(2)), 0u);
    const std::optional<std::string> aside = TakeDamageReport();
    ASSERT_TRUE(aside);
    EXPECT_EQ(ReadFile(*aside), "{{{");
    Value read;
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "B", &read), 0u);
}

// An unfinished temporary file beside the store must neither be read as the store nor be reported
// as damage.
TEST_F(RegistryTest, LeftoverTemporaryFilesDoNotDisturb) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    const std::string path = StorePath(Hive::CurrentUser);
    // What a write killed before its rename leaves behind.
    std::ofstream(path + ".tmp-1-1", std::ios::binary) << "{\"half";
    Value read;
    ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value::Dword(2)), 0u);
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
    EXPECT_FALSE(TakeDamageReport());
}

// Four threads add 25 values each to one key while a fifth keeps reading. It checks that no writer
// drops another's values and that a reader meets either the old or the new store, not a
// half-written one.
TEST_F(RegistryTest, ConcurrentWritersLoseNothingAndReadersNeverSeeATornStore) {
    constexpr int kWriters = 4;
    constexpr int kValuesEach = 25;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done.load()) {
            Value read;
            // Until the first writer has stored "w0-0" the query answers 2, which is fine; only a
            // store that cannot be read counts as torn.
            if (QueryValue(Hive::CurrentUser, kKey, "w0-0", &read) == kErrorBadDatabase) ++torn;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        // The writer's number is captured by value, since the loop changes w while the thread
        // runs.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kValuesEach; ++i) {
                const std::string name = Numbered("w", w) + Numbered("-", i);
                if (SetValue(Hive::CurrentUser, kKey, name, Value::Dword(static_cast<uint32_t>(i))) != 0)
                    ++failures;
            }
        });
    }
    // The writers are joined before done is set, so the reader polls through all the writing;
    // joining the reader first would wait forever.
    for (std::thread& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // If two writers loaded the same store and each saved its own version, the later one would
    // wipe out the other's value. All 100 names must therefore be there at the end.
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValuesEach; ++i) {
            Value read;
            EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, Numbered("w", w) + Numbered("-", i), &read), 0u);
        }
    }
}

// Adds 1 MiB values until the store refuses one, then checks that the refusal cost nothing that
// was stored before.
TEST_F(RegistryTest, WriteThatWouldOutgrowTheStoreIsRefusedAndLosesNothing) {
    const struct {
        const char* what;
        Value value;
        // Three strings make about 3 MiB and a fourth would bring it past 4 MiB. A binary doubles
        // to 2 MiB as text, so one fits and a second would reach 4 MiB plus the JSON around it.
        size_t accepted;  // values of this kind that fit the store's largest readable size
    } cases[] = {
        {"string", Value::String(std::string(1u << 20, 'u')), 3},
        {"binary (twice its size as text)", Value::Binary(std::vector<uint8_t>(1u << 20, 0xA5)), 1},
    };
    for (const auto& c : cases) {
        // Each kind starts without a store, otherwise the values of the former case would use up
        // the room.
        std::filesystem::remove(StorePath(Hive::CurrentUser));
        ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "small", Value::Dword(7)), 0u) << c.what;
        size_t i = 0;
        uint32_t result = 0;
        // Ends at the first refusal, so i is both the number accepted and the index of the refused
        // name. The bound of 10 ends the loop if nothing is refused.
        for (; i < 10; ++i) {
            result = SetValue(Hive::CurrentUser, kKey, Numbered("big", static_cast<long long>(i)), c.value);
            if (result != 0) break;
        }
        EXPECT_EQ(i, c.accepted) << c.what;
        EXPECT_EQ(result, kErrorInvalidData) << c.what;
        EXPECT_LE(std::filesystem::file_size(StorePath(Hive::CurrentUser)), kMaxStoreSize) << c.what;
        // Everything accepted reads back, the store is not set aside, and small writes still go in.
        Value read;
        for (size_t k = 0; k < i; ++k) {
            ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, Numbered("big", static_cast<long long>(k)), &read),
                      0u)
                << c.what << " " << k;
            EXPECT_EQ(read.data, c.value.data);
        }
        // The refused value must not be found, not even in part.
        EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, Numbered("big", static_cast<long long>(i)), &read), 2u);
        // Replacing 7 by 8 does not lengthen the store, so it still goes in when the store is
        // nearly full.
        EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "small", Value::Dword(8)), 0u) << c.what;
        ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, "small", &read), 0u) << c.what;
        EXPECT_EQ(read.data, Value::Dword(8).data);
        EXPECT_FALSE(TakeDamageReport()) << c.what;
    }
}

// Opening a FIFO for reading normally blocks until a writer opens it, so a store path that is one
// could hang the caller.
TEST_F(RegistryTest, FifoAtTheStorePathIsSetAsideWithoutBlocking) {
    const std::string path = StorePath(Hive::CurrentUser);
    // No value has been written yet, so the hive's folder does not exist and has to be made before
    // the FIFO.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The query runs on a thread of its own, so that the wait below can have a limit.
    auto query = std::async(std::launch::async, [] {
        Value read;
        return QueryValue(Hive::CurrentUser, kKey, "A", &read);
    });
    if (query.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // A writer end lets the blocked open return, so the test ends instead of hanging.
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the query blocks on a FIFO";
    }
    // A FIFO is treated like unreadable content: same error, same setting aside.
    EXPECT_EQ(query.get(), kErrorBadDatabase);
    const std::optional<std::string> aside = TakeDamageReport();
    ASSERT_TRUE(aside);
    // It was moved as it is, not copied, so it is still a FIFO under the new name.
    EXPECT_TRUE(std::filesystem::is_fifo(*aside));
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    Value read;
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
}

// A write clears away old temporary files, but only those that follow the store's own naming.
TEST_F(RegistryTest, StaleTemporariesAreRemovedByTheNextWrite) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    const std::string path = StorePath(Hive::CurrentUser);
    // The names that go: the store's full name, then ".tmp-" and two numbers joined by a hyphen.
    const std::string stale[] = {path + ".tmp-1-1", path + ".tmp-48213-7"};
    // The names that stay: one without the numbers, the lock file, and a temporary file that
    // belongs to another file name.
    const std::string others[] = {path + ".tmpfile", path + ".lock", m_temp / "user/notes.tmp-1-1"};
    for (const std::string& name : stale) std::ofstream(name, std::ios::binary) << "{\"half";
    for (const std::string& name : others) std::ofstream(name, std::ios::binary) << "keep";
    Value read;
    ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value::Dword(2)), 0u);
    for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(name)) << name;
    for (const std::string& name : others) EXPECT_TRUE(std::filesystem::exists(name)) << name;
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "B", &read), 0u);
}

// Root run on behalf of a user (pkexec, sudo): the user hive is that user's, made and kept as theirs.
class ElevatedRegistryTest : public RegistryTest {
protected:
    // A uid other than root's; SetUp needs InvokingUser to find its group.
    static constexpr uint32_t kUser = 65534;

    // The base SetUp must come first: it saves and clears PKEXEC_UID, so the value set here
    // survives and TearDown still restores the original.
    void SetUp() override {
        RegistryTest::SetUp();
        if (!proc::IsRoot()) GTEST_SKIP() << "needs root";
        ASSERT_TRUE(proc::SetEnvironment("PKEXEC_UID", std::to_string(kUser).c_str()));
        ASSERT_TRUE(proc::InvokingUser());
        m_gid = proc::InvokingUser()->gid;
        // The user must own the root folder, because the hive's folder is created in it with the
        // user's rights.
        ASSERT_EQ(::chown(m_temp.path().c_str(), kUser, static_cast<gid_t>(m_gid)), 0);
    }

    // Uses lstat, so a link is described itself and not its target. A failed call is noted as a
    // test failure and gives a zeroed result.
    static struct stat Stat(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st;
    }

    uint32_t m_gid = 0;
};

TEST_F(ElevatedRegistryTest, UserHiveFilesBelongToTheUser) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "AnalyticsEnabled", Value::Dword(0)), 0u);
    ASSERT_EQ(
        SetValue(Hive::CurrentUser, kKey, "UserUUID", Value::String("5D0C1E2A-0B4F-4C3D-8E6F-1A2B3C4D5E6F")),
        0u);
    const std::string path = StorePath(Hive::CurrentUser);
    // The lock file and the folder count as well: owned by root, they could keep the user's own
    // programs from writing later.
    for (const std::string& file : {path, path + ".lock", m_temp / "user"}) {
        EXPECT_EQ(Stat(file).st_uid, kUser) << file;
        EXPECT_EQ(Stat(file).st_gid, m_gid) << file;
    }
    Value read;
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "AnalyticsEnabled", &read), 0u);
    EXPECT_EQ(read.data, Value::Dword(0).data);
    // Our own writes here stay root's: the change is for this thread's calls only.
    const std::string mine = m_temp / "mine";
    std::ofstream(mine) << "x";
    EXPECT_EQ(Stat(mine).st_uid, 0u);
    // The machine hive is not the user's.
    ASSERT_EQ(SetValue(Hive::LocalMachine, kKey, "A", Value::Dword(1)), 0u);
    EXPECT_EQ(Stat(StorePath(Hive::LocalMachine)).st_uid, 0u);
}

TEST_F(ElevatedRegistryTest, LinksOfTheUserLeadRootNowhere) {
    // The user's folder is a link into a folder only root may write.
    testing_support::TempDir rootOnly;
    // Mode 0755 lets the user enter and list the folder but not write to it, so the refusal below
    // comes from the missing right to write.
    ASSERT_EQ(::chmod(rootOnly.path().c_str(), 0755), 0);
    std::filesystem::create_directory_symlink(rootOnly.path(), m_temp / "user");
    // Root itself could write through the link. The refusal shows that the hive is reached with
    // the user's rights.
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), win32::kAccessDenied);
    EXPECT_TRUE(std::filesystem::is_empty(rootOnly.path()));
    Value read;
    EXPECT_NE(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
}

TEST_F(ElevatedRegistryTest, RealUserHiveIsInTheUsersHome) {
    // Back to the real locations. The test asks only for the path and writes nothing there.
    SetRootForTesting(nullptr);
    // Root's own settings of the environment are not the user's.
    const std::optional<std::string> xdg = proc::GetEnvironment("XDG_CONFIG_HOME");
    ASSERT_TRUE(proc::SetEnvironment("XDG_CONFIG_HOME", "/root/.config"));
    const std::optional<proc::Credentials> user = proc::InvokingUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(StorePath(Hive::CurrentUser), user->home + "/.config/Veltrane Entertainment/registry.json");
    // A search with rfind from position 0 can match only at the start, so this says the home does
    // not begin with "/root".
    EXPECT_NE(user->home.rfind("/root", 0), 0u);
    (void)proc::SetEnvironment("XDG_CONFIG_HOME", xdg ? xdg->c_str() : nullptr);
}

}  // namespace
}  // namespace platform::registry
