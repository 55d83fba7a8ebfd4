// Which values each message type takes.
#include "analytics/sink/ProtobufSink.h"

namespace qma::analytics {

using QMCH::BI::BootstrapperError;
using QMCH::BI::BootstrapperInstallReport;
using QMCH::BI::BootstrapperSelfPatch;
using QMCH::BI::BootstrapperSession;
using QMCH::BI::SessionGenerate;

// BootstrapperError: no timestamp.
void TakeString(BootstrapperError& message, const std::string& name, const std::string& value) {
    // Names are compared exactly and there is no final else, so an unknown name leaves the message
    // as it was. A repeated name overwrites the earlier value.
    if (name == "step")
        message.set_step(value);
    else if (name == "error_type")
        message.set_error_type(value);
    else if (name == "error_message")
        message.set_error_message(value);
    else if (name == "context")
        message.set_context(value);
    else if (name == "bootstrapper_state")
        message.set_bootstrapper_state(value);
}
// A version of -1 is stored like any other number here; only the install report filters it.
void TakeInt(BootstrapperError& message, const std::string& name, int32_t value) {
    if (name == "bootstrapper_version") message.set_bootstrapper_version(value);
}
// The empty overloads are needed: ProtobufSink calls all four Take functions for whatever message
// type it is built with, and would not compile if one were absent.
void TakeInt64(BootstrapperError&, const std::string&, uint64_t) {}
void TakeBool(BootstrapperError&, const std::string&, bool) {}

// Takes just the uuid as text; together with the timestamp below, these are the only values this
// message accepts by name. The session id comes separately, through SetContext.
void TakeString(SessionGenerate& message, const std::string& name, const std::string& value) {
    if (name == "uuid") message.set_uuid(value);
}
void TakeInt(SessionGenerate&, const std::string&, int32_t) {}
// The value is unsigned 64-bit, so microsecond timestamps fit without narrowing.
void TakeInt64(SessionGenerate& message, const std::string& name, uint64_t value) {
    if (name == "timestamp") message.set_timestamp(value);
}
void TakeBool(SessionGenerate&, const std::string&, bool) {}

// The uuid goes to this message as well as to SessionGenerate, so an event of either kind can
// carry it under the same name.
void TakeString(BootstrapperSession& message, const std::string& name, const std::string& value) {
    if (name == "step")
        message.set_step(value);
    else if (name == "game_uid")
        message.set_game_uid(value);
    else if (name == "game_locale")
        message.set_game_locale(value);
    else if (name == "uuid")
        message.set_uuid(value);
}
void TakeInt(BootstrapperSession& message, const std::string& name, int32_t value) {
    if (name == "bootstrapper_version") message.set_bootstrapper_version(value);
}
void TakeInt64(BootstrapperSession& message, const std::string& name, uint64_t value) {
    if (name == "timestamp") message.set_timestamp(value);
}
// Of the five message types, only this one and the install report take a bool.
void TakeBool(BootstrapperSession& message, const std::string& name, bool value) {
    if (name == "is_igr_mode") message.set_is_igr_mode(value);
}

// Agent builds of -1 are unknown and stay out of the message.
void TakeString(BootstrapperInstallReport& message, const std::string& name, const std::string& value) {
    if (name == "step") message.set_step(value);
}
void TakeInt(BootstrapperInstallReport& message, const std::string& name, int32_t value) {
    // Tested before the name, so it covers both builds. With retail -1 and beta 7000, only
    // beta_agent_version is set and the retail field stays unset rather than holding -1.
    if (value == -1) return;
    if (name == "retail_agent_version")
        message.set_retail_agent_version(value);
    else if (name == "beta_agent_version")
        message.set_beta_agent_version(value);
}
void TakeInt64(BootstrapperInstallReport& message, const std::string& name, uint64_t value) {
    if (name == "timestamp") message.set_timestamp(value);
}
void TakeBool(BootstrapperInstallReport& message, const std::string& name, bool value) {
    // The caller must pass the name in exactly this spelling, otherwise the flag is dropped
    // without a sign.
    if (name == "is_bootstapper_setup") message.set_is_bootstapper_setup(value);
}

void TakeString(BootstrapperSelfPatch& message, const std::string& name, const std::string& value) {
    if (name == "mfil_url") message.set_mfil_url(value);
}
// Both versions are plain numbers with no value held back, so a -1 would be written to the
// message.
void TakeInt(BootstrapperSelfPatch& message, const std::string& name, int32_t value) {
    if (name == "old_version")
        message.set_old_version(value);
    else if (name == "new_version")
        message.set_new_version(value);
}
void TakeInt64(BootstrapperSelfPatch& message, const std::string& name, uint64_t value) {
    if (name == "timestamp") message.set_timestamp(value);
}
void TakeBool(BootstrapperSelfPatch&, const std::string&, bool) {}

}  // namespace qma::analytics
