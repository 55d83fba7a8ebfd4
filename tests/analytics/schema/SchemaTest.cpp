// The wire form of the five analytics messages.
#include <gtest/gtest.h>

#include "analytics/schema/bootstrappererror.pb.h"
#include "analytics/schema/bootstrappersession.pb.h"
#include "analytics/schema/installreport.pb.h"
#include "analytics/schema/selfPatch.pb.h"
#include "analytics/schema/session_generate.pb.h"

namespace {

// Pins the serialized form of the analytics messages, so that a changed field number, name or
// presence rule fails here. Three tests compare encoded bytes with values worked out by hand, and
// the last compares each message descriptor with a table.
TEST(SchemaTest, InstallReportGoldenBytes) {
    QMCH::BI::BootstrapperInstallReport report;
    report.set_step("install-agent");
    report.set_session_id(1);
    report.set_timestamp(2);
    // A tag is the field number shifted left by three plus the wire type: 08 and 10 are fields 1
    // and 2 as varints, 1A is field 3 with a length. 0D is that length, the 13 characters of
    // "install-agent". The step comes last although it was set first.
    const std::string expected = std::string("\x08\x01\x10\x02\x1A\x0D", 6) + "install-agent";
    EXPECT_EQ(report.SerializeAsString(), expected);
}

TEST(SchemaTest, UnsetFieldsAreAbsentAndEmptyTextsKeepTheirTag) {
    QMCH::BI::BootstrapperError error;
    EXPECT_EQ(error.SerializeAsString(), "");
    error.set_step("");
    // Tag 1A followed by length 0. The explicit size of 2 keeps the zero byte in the expected
    // string.
    EXPECT_EQ(error.SerializeAsString(), std::string("\x1A\x00", 2));
}

TEST(SchemaTest, NegativeInt32TakesTenBytes) {
    QMCH::BI::BootstrapperSelfPatch patch;
    patch.set_old_version(-1);
    const std::string bytes = patch.SerializeAsString();
    // A negative int32 is sign-extended to 64 bits, and at seven bits per byte that needs ten
    // bytes.
    ASSERT_EQ(bytes.size(), 11u);  // tag and ten bytes
    // Field 4 as a varint: 4 shifted left by three is 0x20.
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0x20);
}

TEST(SchemaTest, FieldNumbersAndTypeNames) {
    struct Case {
        const google::protobuf::Descriptor* descriptor;
        const char* fullName;
        std::vector<std::pair<int, const char*>> fields;
    };
    // Names are compared exactly, so the spelling of "is_bootstapper_setup" has to match the
    // schema.
    const Case cases[] = {
        {QMCH::BI::BootstrapperError::descriptor(),
         "QMCH.BI.BootstrapperError",
         {{1, "session_id"},
          {2, "timestamp"},
          {3, "step"},
          {4, "error_type"},
          {5, "error_message"},
          {6, "context"},
          {7, "bootstrapper_version"},
          {8, "bootstrapper_state"}}},
        {QMCH::BI::SessionGenerate::descriptor(),
         "QMCH.BI.SessionGenerate",
         {{1, "session_id"}, {2, "timestamp"}, {3, "uuid"}}},
        {QMCH::BI::BootstrapperSession::descriptor(),
         "QMCH.BI.BootstrapperSession",
         {{1, "session_id"},
          {2, "timestamp"},
          {3, "step"},
          {4, "uuid"},
          {5, "game_uid"},
          {6, "game_locale"},
          {7, "bootstrapper_version"},
          {8, "is_igr_mode"}}},
        {QMCH::BI::BootstrapperInstallReport::descriptor(),
         "QMCH.BI.BootstrapperInstallReport",
         {{1, "session_id"},
          {2, "timestamp"},
          {3, "step"},
          {4, "retail_agent_version"},
          {5, "beta_agent_version"},
          {6, "is_bootstapper_setup"}}},
        {QMCH::BI::BootstrapperSelfPatch::descriptor(),
         "QMCH.BI.BootstrapperSelfPatch",
         {{1, "session_id"}, {2, "timestamp"}, {3, "mfil_url"}, {4, "old_version"}, {5, "new_version"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.descriptor->full_name(), c.fullName);
        // The loop below looks up only the listed numbers, so this count is what catches a field
        // added to the schema but not to the table.
        ASSERT_EQ(static_cast<size_t>(c.descriptor->field_count()), c.fields.size()) << c.fullName;
        for (const auto& [number, name] : c.fields) {
            const auto* field = c.descriptor->FindFieldByNumber(number);
            // Stops the test here, since the next line would dereference a null pointer.
            ASSERT_NE(field, nullptr) << c.fullName << " " << number;
            EXPECT_EQ(field->name(), name);
            // Optional fields track whether they were set, which lets a report leave out a value
            // it does not have.
            EXPECT_TRUE(field->is_optional());
        }
    }
}

}  // namespace
