// The start-up data: Base64 of the stored text, the expiry rule, member reads and damaged entries.
#include "bootstrapper/startup/EmbeddedData.h"

#include <gtest/gtest.h>

#include <string>

namespace Bootstrapper {
namespace {

TEST(EmbeddedDataTest, Base64OfRfc4648) {
    // The inputs cover the three endings: no padding, one "=" and two. The last one reaches the
    // top of the alphabet: ff fe 00 splits into the six-bit values 63, 63, 56 and 0, which give
    // "//4A". Its length is passed because the null byte would otherwise end the string early.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [data, encoded] : vectors) EXPECT_EQ(EncodeBase64(data), encoded) << data;
    // Long texts get no line breaks.
    EXPECT_EQ(EncodeBase64(std::string(300, 'q')).find('\n'), std::string::npos);
}

TEST(EmbeddedDataTest, ExpiryAndMembers) {
    const int64_t now = 1800000000123;
    struct Case {
        const char* name;
        std::string text;
        bool expired;
        bool stored;
        std::string session;
    };
    // Data expires when expires_at is at or before now: ...124 is still good, ...123 is not. The
    // expiry counts only as a string holding a whole 64-bit number; otherwise it is ignored and
    // the text is kept.
    const Case cases[] = {
        {"no expiry", R"({"session":"88"})", false, true, "88"},
        {"a millisecond left", R"({"session":"88","expires_at":"1800000000124"})", false, true, "88"},
        {"expiring this millisecond", R"({"session":"88","expires_at":"1800000000123"})", true, false, ""},
        {"a millisecond ago", R"({"session":"88","expires_at":"1800000000122"})", true, false, ""},
        {"expiry as a number", R"({"session":"88","expires_at":1})", false, true, "88"},
        {"expiry with trailing letters", R"({"session":"88","expires_at":"1800000000124ms"})", false, true,
         "88"},
        {"expiry beyond 64 bits", R"({"session":"88","expires_at":"99999999999999999999999"})", false, true,
         "88"},
        {"session as a number", R"({"session":88})", false, true, ""},
        {"no JSON", "session=88", false, false, ""},
        {"cut short", R"({"session":"8)", false, false, ""},
        {"an array", R"(["session"])", false, false, ""},
        {"nested too deep", std::string(100000, '[') + std::string(100000, ']'), false, false, ""},
        {"empty", "", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EmbeddedData data(c.text, now);
        // Damaged text is dropped like expired text but does not report itself as expired, so the
        // two can be told apart.
        EXPECT_EQ(data.IsExpired(), c.expired);
        EXPECT_EQ(data.GetText(), c.stored ? c.text : "");
        EXPECT_EQ(data.GetBase64(), c.stored ? EncodeBase64(c.text) : "");
        EXPECT_EQ(data.GetString("session"), c.session);
        EXPECT_EQ(data.GetString("missing"), "");
    }
}

}  // namespace
}  // namespace Bootstrapper
