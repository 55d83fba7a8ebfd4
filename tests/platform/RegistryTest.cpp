// The registry store: typed values, names without regard to case, atomic replacement, damaged stores.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "platform/Registry.h"

namespace platform::registry {
namespace {

// A text and a number joined by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "text" + string.
std::string Numbered(std::string text, long long number) {
    // The number is appended in place and the text handed back, so Numbered("v", 3) gives "v3".
    text += std::to_string(number);
    return text;
}

const std::string kKey = "Software\\Veltrane Entertainment\\Veltrane Error";

// Each test gets its own fixture object, and so its own folder as the registry root. No test sees
// values stored by another.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The root has to be switched before the first registry call of a test. Taking the damage
        // report and dropping it clears what an earlier test may have left, so later checks on the
        // report speak for this test alone.
        SetRootForTesting(m_temp.path().c_str());
        (void)TakeDamageReport();
    }
    // Runs before m_temp is destroyed, so the override no longer names the folder by then.
    void TearDown() override { SetRootForTesting(nullptr); }

    // Reads in binary mode, so the result can be compared byte for byte. A file that cannot be
    // opened reads as an empty string.
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    testing_support::TempDir m_temp;
};

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheirStoreFile) {
    // Picked for the edges of each type: text with quotes, backslashes, control characters and
    // multi-byte UTF-8, the smallest and largest 32-bit numbers, and binary data with none or with
    // 0x00 and 0xFF in it.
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
    // All values are written before the first is read, so a write that dropped its predecessors
    // would show in the second loop.
    for (size_t i = 0; i < std::size(values); ++i) {
        ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, Numbered("v", i), values[i]), 0u) << i;
    }
    for (size_t i = 0; i < std::size(values); ++i) {
        Value read;
        ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, Numbered("v", i), &read), 0u) << i;
        // The type is compared as well as the bytes, because the same bytes could come back under
        // another type.
        EXPECT_EQ(read.type, values[i].type) << i;
        EXPECT_EQ(read.data, values[i].data) << i;
    }
    EXPECT_EQ(StorePath(Hive::CurrentUser), m_temp.path().string() + "/user/registry.json");
    EXPECT_TRUE(std::filesystem::exists(StorePath(Hive::CurrentUser)));
    // No report means that no read or write above took the store for damaged.
    EXPECT_FALSE(TakeDamageReport());
}

TEST_F(RegistryTest, NamesCompareWithoutRegardToCase) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "UserUUID", Value::String("a")), 0u);
    // Spells both the key and the value name in another case. It must replace "a" rather than add
    // a second value, so the query below, in a third spelling, finds "b".
    ASSERT_EQ(SetValue(Hive::CurrentUser, "SOFTWARE\\veltrane entertainment\\VELTRANE ERROR", "useruuid",
                       Value::String("b")),
              0u);
    Value read;
    ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, "USERUUID", &read), 0u);
    // The data holds the text without a terminator: a trailing zero byte would make this string
    // two characters long and unequal to "b".
    EXPECT_EQ(std::string(read.data.begin(), read.data.end()), "b");
    EXPECT_TRUE(KeyExists(Hive::CurrentUser, "software\\VELTRANE ENTERTAINMENT\\veltrane error"));
}

TEST_F(RegistryTest, MissingKeysAndValues) {
    Value read;
    // A missing key, a missing value and a missing subkey all give the same code, for queries and
    // deletes alike.
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "UserUUID", &read), 2u);
    EXPECT_EQ(DeleteValue(Hive::CurrentUser, kKey, "UserUUID"), 2u);
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "B", &read), 2u);
    // A subkey does not fall back to its parent, although "A" exists there.
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey + "\\Sub", "A", &read), 2u);
    EXPECT_EQ(QueryValue(Hive::LocalMachine, kKey, "A", &read), 2u);  // the hives are apart
    EXPECT_EQ(DeleteValue(Hive::CurrentUser, kKey, "A"), 0u);
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 2u);
    EXPECT_FALSE(KeyExists(Hive::CurrentUser, kKey));  // its last value went with it
}

TEST_F(RegistryTest, BadRequestsChangeNothing) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    const std::string before = ReadFile(StorePath(Hive::CurrentUser));
    // An unusable key, here an empty or a 300-character one, gives 87. An unusable value gives
    // kErrorInvalidData instead.
    EXPECT_EQ(SetValue(Hive::CurrentUser, "", "A", Value::Dword(1)), 87u);
    EXPECT_EQ(SetValue(Hive::CurrentUser, std::string(300, 'k'), "A", Value::Dword(1)), 87u);
    // A dword must have four bytes; this one has two.
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value{kTypeDword, {1, 2}}), kErrorInvalidData);
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value{99, {}}), kErrorInvalidData);
    // One byte over 1 MiB, 1048577 in all, is refused.
    EXPECT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value::Binary(std::vector<uint8_t>((1u << 20) + 1))),
              kErrorInvalidData);
    // Comparing the raw bytes proves more than querying "A" would: no refused request may have
    // altered the file in any way.
    EXPECT_EQ(ReadFile(StorePath(Hive::CurrentUser)), before);
}

TEST_F(RegistryTest, DamagedStoreIsSetAsideNotEmptied) {
    // After this write the store's folder exists, which the streams below rely on, since
    // std::ofstream does not create folders.
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    const std::string path = StorePath(Hive::CurrentUser);
    // Some entries are broken JSON and others are valid JSON that breaks a rule of the store: a
    // dword above 4294967295, a lone surrogate, a value without data, or two names, "A" and "a",
    // that differ only in case. Both kinds must be treated as damage.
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
        // The temporary stream is closed at the end of this statement, so the damage is on disk
        // before the query reads it.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << damage;
        Value read;
        // The first query to meet the damage reports it and moves the file away. The second one,
        // below, finds no store and gives the plain "missing" code 2.
        EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), kErrorBadDatabase) << damage;
        const std::optional<std::string> aside = TakeDamageReport();
        ASSERT_TRUE(aside) << damage;
        EXPECT_EQ(ReadFile(*aside), damage);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 2u);
        // Removed so that each round starts with no file set aside by the round before.
        std::filesystem::remove(*aside);
    }
    // A write that meets a damaged store sets it aside too, and starts a fresh one.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "{{{";
    // Unlike a query, the write succeeds. The damage shows only in the report taken next.
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value::Dword(2)), 0u);
    const std::optional<std::string> aside = TakeDamageReport();
    ASSERT_TRUE(aside);
    EXPECT_EQ(ReadFile(*aside), "{{{");
    Value read;
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "B", &read), 0u);
}

TEST_F(RegistryTest, LeftoverTemporaryFilesDoNotDisturb) {
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "A", Value::Dword(1)), 0u);
    const std::string path = StorePath(Hive::CurrentUser);
    // What a write killed before its rename leaves behind.
    std::ofstream(path + ".tmp-1-1", std::ios::binary) << "{\"half";
    Value read;
    ASSERT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
    // Writes with the leftover still in the folder; "A" must survive this rewrite of the store.
    ASSERT_EQ(SetValue(Hive::CurrentUser, kKey, "B", Value::Dword(2)), 0u);
    EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, "A", &read), 0u);
    EXPECT_FALSE(TakeDamageReport());
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothingAndReadersNeverSeeATornStore) {
    constexpr int kWriters = 4;
    constexpr int kValuesEach = 25;
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    // Queries without pause while the writers work. Only kErrorBadDatabase counts as torn, because
    // "w0-0" may rightly be missing until its writer has stored it.
    std::thread reader([&] {
        while (!done.load()) {
            Value read;
            if (QueryValue(Hive::CurrentUser, kKey, "w0-0", &read) == kErrorBadDatabase) ++torn;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop changes it while the thread runs; the rest is
        // shared by reference.
        writers.emplace_back([&, w] {
            for (int i = 0; i < kValuesEach; ++i) {
                // Names such as "w2-17" are unique across threads, so no write replaces another
                // and all 100 values must exist at the end.
                const std::string name = Numbered("w", w) + Numbered("-", i);
                if (SetValue(Hive::CurrentUser, kKey, name, Value::Dword(static_cast<uint32_t>(i))) != 0)
                    ++failures;
            }
        });
    }
    // The writers are joined before done is set, which keeps the reader going until the last write
    // has finished.
    for (std::thread& writer : writers) writer.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kValuesEach; ++i) {
            Value read;
            EXPECT_EQ(QueryValue(Hive::CurrentUser, kKey, Numbered("w", w) + Numbered("-", i), &read), 0u);
        }
    }
}

}  // namespace
}  // namespace platform::registry
