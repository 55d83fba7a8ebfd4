// The system helpers as the worker sees them.
#include "bootstrapper/worker/adapters/SecurityAdapter.h"

#include <gtest/gtest.h>

#include <map>

namespace Bootstrapper {
namespace {

// A registry with one machine value and a refusal to delete it on demand.
class StubRegistry : public RegistryStore {
public:
    // Keyed by "key|name". The hive is ignored, so the same key in two hives would be one entry.
    std::map<std::string, platform::registry::Value> values;
    // Anything but 0 is returned by Delete before it touches the map, so a refused value stays in
    // place.
    uint32_t deleteAnswer = 0;

    uint32_t Query(platform::registry::Hive, const std::string& key, const std::string& name,
                   platform::registry::Value* value) override {
        const auto found = values.find(key + "|" + name);
        // A missing value gives 2 here and in Delete alike.
        if (found == values.end()) return 2;
        // The pointer may be null when a caller only asks whether the value exists.
        if (value) *value = found->second;
        return 0;
    }
    uint32_t Set(platform::registry::Hive, const std::string& key, const std::string& name,
                 const platform::registry::Value& value) override {
        values[key + "|" + name] = value;
        return 0;
    }
    uint32_t Delete(platform::registry::Hive, const std::string& key, const std::string& name) override {
        if (deleteAnswer != 0) return deleteAnswer;
        return values.erase(key + "|" + name) ? 0 : 2;
    }
};

TEST(SecurityAdapterTest, DebuggerEntryAbsentRemovedOrRefused) {
    StubRegistry registry;
    SecurityAdapter adapter(registry);
    // Nothing to remove counts as success.
    EXPECT_TRUE(adapter.RemoveDebuggerHijack());
    const std::string entry =
        std::string(REGISTRY_AGENT_IFEO_KEY) + "|" + std::string(REGISTRY_DEBUGGER_VALUE);
    registry.values[entry] = platform::registry::Value::String("/tmp/other");
    registry.deleteAnswer = 5;
    EXPECT_FALSE(adapter.RemoveDebuggerHijack());
    // The refused entry is still there, so this second attempt really removes it.
    registry.deleteAnswer = 0;
    EXPECT_TRUE(adapter.RemoveDebuggerHijack());
    EXPECT_EQ(registry.values.count(entry), 0u);
}

TEST(SecurityAdapterTest, ProcessUserInTheFormTheAgentReports) {
    StubRegistry registry;
    SecurityAdapter adapter(registry);
    // rfind limited to position 0 is a prefix test: it returns 0 for a match and npos otherwise.
    EXPECT_EQ(adapter.GetProcessUserSid().rfind("S-1-22-1-", 0), 0u);
}

}  // namespace
}  // namespace Bootstrapper
