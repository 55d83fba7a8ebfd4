// The program's registry values: the user id, the user reader, the agent's debugger redirection.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>

#include "bootstrapper/system/UserRegistry.h"
#include "platform/process/Proc.h"
#include "support/TempDir.h"

namespace Bootstrapper {
namespace {

// A text and a number joined by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "text" + string.
std::string Numbered(std::string text, long long number) {
    text += std::to_string(number);
    return text;
}

using platform::registry::Hive;
using platform::registry::Value;

// A registry in memory that can refuse deletions, as a machine store does for a user without rights.
class FakeRegistry final : public RegistryStore {
public:
    // Gives 2 for a missing value and leaves the output alone. Key and name must match exactly,
    // including case, because they are compared as plain strings.
    uint32_t Query(Hive hive, const std::string& key, const std::string& name, Value* value) override {
        const auto found = m_values.find({hive, key, name});
        if (found == m_values.end()) return 2;
        *value = found->second;
        return 0;
    }
    // Counts writes made through the interface. The tests seed m_values directly, so their
    // starting values do not count.
    uint32_t Set(Hive hive, const std::string& key, const std::string& name, const Value& value) override {
        m_values[{hive, key, name}] = value;
        ++m_sets;
        return 0;
    }
    // The refusal comes before the lookup, so a refusing store answers 5 even for a value that is
    // not there.
    uint32_t Delete(Hive hive, const std::string& key, const std::string& name) override {
        if (m_refuseDelete) return 5;
        return m_values.erase({hive, key, name}) ? 0 : 2;
    }

    std::map<std::tuple<Hive, std::string, std::string>, Value> m_values;
    bool m_refuseDelete = false;
    int m_sets = 0;
};

const std::string kErrorKey = "Software\\Veltrane Entertainment\\Veltrane Error";
const std::string kIfeoKey =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";
// The third group must start with 4 and the fourth with 8, 9, A or B, the marks of a random UUID.
// Lower-case digits do not match.
const std::regex kUuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");

TEST(NewUuidText, UpperCaseVersionFourAndNeverRepeated) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string uuid = NewUuidText();
        EXPECT_TRUE(std::regex_match(uuid, kUuid)) << uuid;
        // The insertion reports false for a text already in the set, which is how a repeat among
        // the 200 shows.
        EXPECT_TRUE(seen.insert(uuid).second);
    }
}

TEST(UserUuid, StoredTextOrNumber) {
    FakeRegistry registry;
    registry.m_values[{Hive::CurrentUser, kErrorKey, "UserUUID"}] = Value::Dword(7);
    EXPECT_EQ(GetOrCreateUserUUID(registry), "7");
    // The largest 32-bit number has to be printed as unsigned; read as signed it would come out as
    // -1.
    registry.m_values[{Hive::CurrentUser, kErrorKey, "UserUUID"}] = Value::Dword(0xFFFFFFFF);
    EXPECT_EQ(GetOrCreateUserUUID(registry), "4294967295");
    const std::string longId(100, 'a');  // kept whole, not cut at 63 characters
    registry.m_values[{Hive::CurrentUser, kErrorKey, "UserUUID"}] = Value::String(longId);
    EXPECT_EQ(GetOrCreateUserUUID(registry), longId);
    // The explicit length 5 keeps the zero byte inside the stored text. The reader must stop at it
    // and give "ab".
    registry.m_values[{Hive::CurrentUser, kErrorKey, "UserUUID"}] = Value::String(std::string("ab\0cd", 5));
    EXPECT_EQ(GetOrCreateUserUUID(registry), "ab");
    // None of the usable values above may cause a write, or a user's existing id would be
    // replaced.
    EXPECT_EQ(registry.m_sets, 0);
}

TEST(UserUuid, MissingEmptyOrUnusableValueGetsANewOneThatStays) {
    // The last two starts are unusable in different ways: one has a type that is neither text nor
    // number, the other claims to be a number but holds one byte instead of four.
    const std::optional<Value> starts[] = {std::nullopt, Value::String(""), Value::Binary({1, 2, 3}),
                                           Value{platform::registry::kTypeDword, {1}}};
    for (const auto& start : starts) {
        FakeRegistry registry;
        if (start) registry.m_values[{Hive::CurrentUser, kErrorKey, "UserUUID"}] = *start;
        const std::string created = GetOrCreateUserUUID(registry);
        EXPECT_TRUE(std::regex_match(created, kUuid)) << created;
        // The lookup throws if nothing was stored, which also fails the test.
        const Value& stored = registry.m_values.at({Hive::CurrentUser, kErrorKey, "UserUUID"});
        EXPECT_EQ(stored.type, platform::registry::kTypeString);
        // The comparison takes in all stored bytes, so it also shows that the text is kept without
        // a terminating zero.
        EXPECT_EQ(std::string(stored.data.begin(), stored.data.end()), created);
        EXPECT_EQ(GetOrCreateUserUUID(registry), created);
        // One write for two calls: the first stored the new id and the second only read it back.
        EXPECT_EQ(registry.m_sets, 1);
    }
}

TEST(UserUuid, OverTheSystemStoreAcrossCalls) {
    testing_support::TempDir temp;
    // The root override applies to the whole process. It is taken back at the end of the test,
    // before the temporary folder's destructor runs.
    platform::registry::SetRootForTesting(temp.path().c_str());
    const std::string first = GetOrCreateUserUUID();
    EXPECT_TRUE(std::regex_match(first, kUuid));
    // No store is passed in either call, so the second one can agree only by reading what the
    // first left in the system store.
    EXPECT_EQ(GetOrCreateUserUUID(), first);
    platform::registry::SetRootForTesting(nullptr);
}

TEST(ReadUserRegistryValue, TypesSizesAndBuffers) {
    FakeRegistry registry;
    const std::string appKey = "Software\\Veltrane Entertainment\\Quillmarch";
    registry.m_values[{Hive::CurrentUser, appKey, "AnalyticsEnabled"}] = Value::String("0");
    // 258 is 0x0102, so its low bytes are 2 and 1: copying one byte would give 2, and reversing
    // all four would give 33619968.
    registry.m_values[{Hive::CurrentUser, appKey, "Count"}] = Value::Dword(258);

    uint32_t type = 0;
    uint32_t size = 0;
    // Filling the buffer with 'x' means that the zero ending the text must come from the reader
    // and not from the buffer's starting state.
    char text[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    ASSERT_TRUE(
        ReadUserRegistryValue(&type, &size, "Quillmarch", "AnalyticsEnabled", text, sizeof(text), registry));
    EXPECT_EQ(type, platform::registry::kTypeString);
    EXPECT_EQ(size, 2u);  // the text and its terminator
    EXPECT_STREQ(text, "0");

    uint32_t number = 0;
    ASSERT_TRUE(
        ReadUserRegistryValue(&type, &size, "Quillmarch", "Count", &number, sizeof(number), registry));
    EXPECT_EQ(type, platform::registry::kTypeDword);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(number, 258u);

    // Size only, then too small a buffer.
    ASSERT_TRUE(ReadUserRegistryValue(&type, &size, "Quillmarch", "AnalyticsEnabled", nullptr, 0, registry));
    EXPECT_EQ(size, 2u);
    char small[1] = {'x'};
    // A buffer one byte short fails without being touched, while size still reports the 2 bytes
    // needed, so a caller can allocate and ask again.
    EXPECT_FALSE(ReadUserRegistryValue(&type, &size, "Quillmarch", "AnalyticsEnabled", small, 1, registry));
    EXPECT_EQ(LastRegistryError(), 234u);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(small[0], 'x');

    EXPECT_FALSE(ReadUserRegistryValue(&type, &size, "Quillmarch", "Missing", text, sizeof(text), registry));
    EXPECT_EQ(LastRegistryError(), 2u);
    // "Count" exists, but under Quillmarch. The application name forms the last part of the key,
    // so another name must not find it, and the error is the same 2 as for a missing value.
    EXPECT_FALSE(ReadUserRegistryValue(&type, &size, "Other", "Count", text, sizeof(text), registry));
    EXPECT_EQ(LastRegistryError(), 2u);
}

TEST(RemoveDebuggerHijack, AbsentDeletableOrRefused) {
    FakeRegistry registry;
    // A value that is not there counts as success, because the state the caller wants already
    // holds.
    EXPECT_TRUE(RemoveDebuggerHijack(registry));  // absent

    registry.m_values[{Hive::LocalMachine, kIfeoKey, "Debugger"}] = Value::String("C:\\evil.exe");
    // A second value under the same key shows that the removal takes out just the one value and
    // not the key.
    registry.m_values[{Hive::LocalMachine, kIfeoKey, "Other"}] = Value::String("kept");
    EXPECT_TRUE(RemoveDebuggerHijack(registry));
    EXPECT_FALSE(registry.m_values.count({Hive::LocalMachine, kIfeoKey, "Debugger"}));
    EXPECT_TRUE(registry.m_values.count({Hive::LocalMachine, kIfeoKey, "Other"}));

    registry.m_values[{Hive::LocalMachine, kIfeoKey, "Debugger"}] = Value::String("/tmp/evil");
    registry.m_refuseDelete = true;
    // A refused deletion has to be reported as failure, with the store's own code 5 available
    // afterwards and the value still in place.
    EXPECT_FALSE(RemoveDebuggerHijack(registry));
    EXPECT_EQ(LastRegistryError(), 5u);
    EXPECT_TRUE(registry.m_values.count({Hive::LocalMachine, kIfeoKey, "Debugger"}));
}

TEST(RemoveDebuggerHijack, OverTheSystemStore) {
    testing_support::TempDir temp;
    platform::registry::SetRootForTesting(temp.path().c_str());
    ASSERT_EQ(
        platform::registry::SetValue(Hive::LocalMachine, kIfeoKey, "debugger", Value::String("/tmp/evil")),
        0u);
    EXPECT_TRUE(RemoveDebuggerHijack());
    Value read;
    EXPECT_EQ(platform::registry::QueryValue(Hive::LocalMachine, kIfeoKey, "Debugger", &read), 2u);
    // A repeated removal finds nothing and still succeeds, as with the store in memory.
    EXPECT_TRUE(RemoveDebuggerHijack());
    platform::registry::SetRootForTesting(nullptr);
}

// Several processes writing one store at once: every value of every process is there afterwards.
TEST(RegistryStore, ConcurrentProcessesLoseNoValue) {
    testing_support::TempDir temp;
    constexpr int kProcesses = 4;
    constexpr int kValuesEach = 30;
    std::vector<int32_t> children;
    // All writers are started before the first wait, so that their writes can overlap. Waiting
    // inside this loop would run them one after another and test nothing about sharing.
    for (int p = 0; p < kProcesses; ++p) {
        platform::proc::SpawnRequest request;
        request.path = VELTRANE_SYSTEM_HELPER;
        // The writer appends its index to the prefix, so process 2 sets p2-0 to p2-29. The
        // prefixes keep the 4 * 30 = 120 names distinct, and a missing one can only be a lost
        // write.
        request.arguments = {"write", temp.path().string(), Numbered("p", p) + "-",
                             std::to_string(kValuesEach)};
        int32_t pid = 0;
        ASSERT_EQ(platform::proc::Spawn(request, &pid), 0u);
        children.push_back(pid);
    }
    for (const int32_t pid : children) {
        int exitCode = -1;
        ASSERT_TRUE(platform::proc::WaitForExit(pid, 120000, &exitCode)) << "writer did not finish in 120 s";
        EXPECT_EQ(exitCode, 0);
    }
    platform::registry::SetRootForTesting(temp.path().c_str());
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kValuesEach; ++i) {
            Value read;
            const std::string name = Numbered("p", p) + Numbered("-", i);
            ASSERT_EQ(platform::registry::QueryValue(Hive::CurrentUser,
                                                     "Software\\Veltrane Entertainment\\Shared", name, &read),
                      0u)
                << name;
            // Each value holds its own index, so data stored under the wrong name shows as well as
            // a missing name.
            EXPECT_EQ(read.data, Value::Dword(static_cast<uint32_t>(i)).data);
        }
    }
    platform::registry::SetRootForTesting(nullptr);
}

// A writer ended at any moment leaves the old or the new store, never a torn one: the values present are
// always v0 to v(n-1), each write whole or not at all.
TEST(RegistryStore, WriterEndedAtAnyMomentLeavesAWholeStore) {
    testing_support::TempDir temp;
    const std::string shared = "Software\\Veltrane Entertainment\\Shared";
    platform::registry::SetRootForTesting(temp.path().c_str());
    // This value is written before any writer is ended and no writer touches it, so losing it
    // would mean that an interrupted write damaged data it was not changing.
    ASSERT_EQ(platform::registry::SetValue(Hive::CurrentUser, shared, "Stable", Value::String("kept")), 0u);
    (void)platform::registry::TakeDamageReport();
    // The delays are in microseconds and spread the end from about the start of the writer to well
    // into its writes. The rounds share one store, so values of earlier rounds stay and each new
    // writer starts again at v0.
    for (const int delay : {0, 300, 1000, 2500, 5000, 9000, 15000, 30000}) {
        platform::proc::SpawnRequest request;
        request.path = VELTRANE_SYSTEM_HELPER;
        request.arguments = {"crash", temp.path().string(), std::to_string(delay)};
        int32_t pid = 0;
        ASSERT_EQ(platform::proc::Spawn(request, &pid), 0u);
        int exitCode = -1;
        ASSERT_TRUE(platform::proc::WaitForExit(pid, 60000, &exitCode)) << "writer did not end in 60 s";
        // The helper's timer thread ends the process with 9, so this code shows that it was
        // stopped in that way and did not leave through one of its own returns.
        EXPECT_EQ(exitCode, 9);

        Value read;
        ASSERT_EQ(platform::registry::QueryValue(Hive::CurrentUser, shared, "Stable", &read), 0u) << delay;
        EXPECT_FALSE(platform::registry::TakeDamageReport()) << delay;
        // Counts up to the first missing value. If that is v12, then v12 to v16 must all be
        // missing: finding v13 without v12 would mean that a later write survived while an earlier
        // one was lost.
        uint32_t present = 0;
        while (platform::registry::QueryValue(Hive::CurrentUser, shared, Numbered("v", present), &read) ==
               0) {
            ++present;
        }
        for (uint32_t i = present; i < present + 5; ++i) {
            EXPECT_EQ(platform::registry::QueryValue(Hive::CurrentUser, shared, Numbered("v", i), &read), 2u)
                << "v" << i << " without v" << present;
        }
    }
    platform::registry::SetRootForTesting(nullptr);
}

}  // namespace
}  // namespace Bootstrapper
