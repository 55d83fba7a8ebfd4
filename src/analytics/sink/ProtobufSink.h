// The message sink of one QMCH.BI message type: takes the values its message has a field for.
#pragma once

#include <string>

#include "analytics/schema/bootstrappererror.pb.h"
#include "analytics/schema/bootstrappersession.pb.h"
#include "analytics/schema/installreport.pb.h"
#include "analytics/schema/selfPatch.pb.h"
#include "analytics/schema/session_generate.pb.h"
#include "analytics/sink/ProtobufSinkDispatcher.h"

namespace qma::analytics {

// The values each message type takes, by name; a name its message has no field for is ignored.
void TakeString(QMCH::BI::BootstrapperError& message, const std::string& name, const std::string& value);
// Overloads are chosen by the message type. They must be declared ahead of the template below:
// argument-dependent lookup searches the namespace of the message types, not this one, so a
// declaration placed after the template would not be found.
void TakeInt(QMCH::BI::BootstrapperError& message, const std::string& name, int32_t value);
void TakeInt64(QMCH::BI::BootstrapperError& message, const std::string& name, uint64_t value);
void TakeBool(QMCH::BI::BootstrapperError& message, const std::string& name, bool value);
// A new message type needs its own set of four overloads, with empty bodies for the kinds of value
// it doesn't take.
void TakeString(QMCH::BI::SessionGenerate& message, const std::string& name, const std::string& value);
void TakeInt(QMCH::BI::SessionGenerate& message, const std::string& name, int32_t value);
void TakeInt64(QMCH::BI::SessionGenerate& message, const std::string& name, uint64_t value);
void TakeBool(QMCH::BI::SessionGenerate& message, const std::string& name, bool value);
void TakeString(QMCH::BI::BootstrapperSession& message, const std::string& name, const std::string& value);
void TakeInt(QMCH::BI::BootstrapperSession& message, const std::string& name, int32_t value);
void TakeInt64(QMCH::BI::BootstrapperSession& message, const std::string& name, uint64_t value);
void TakeBool(QMCH::BI::BootstrapperSession& message, const std::string& name, bool value);
void TakeString(QMCH::BI::BootstrapperInstallReport& message, const std::string& name,
                const std::string& value);
void TakeInt(QMCH::BI::BootstrapperInstallReport& message, const std::string& name, int32_t value);
void TakeInt64(QMCH::BI::BootstrapperInstallReport& message, const std::string& name, uint64_t value);
void TakeBool(QMCH::BI::BootstrapperInstallReport& message, const std::string& name, bool value);
void TakeString(QMCH::BI::BootstrapperSelfPatch& message, const std::string& name, const std::string& value);
void TakeInt(QMCH::BI::BootstrapperSelfPatch& message, const std::string& name, int32_t value);
void TakeInt64(QMCH::BI::BootstrapperSelfPatch& message, const std::string& name, uint64_t value);
void TakeBool(QMCH::BI::BootstrapperSelfPatch& message, const std::string& name, bool value);

// The message sink of message type T.
template <typename T>
class ProtobufSink : public ProtobufSinkDispatcher {
public:
    // The URL is taken by value and moved on to the base class, which keeps it for Dispatch.
    explicit ProtobufSink(std::string submitUrl) : ProtobufSinkDispatcher(std::move(submitUrl)) {}

    // Until this is called the options hold their defaults, with enabled false, and Dispatch sends
    // nothing.
    void SetOptions(const SinkOptions& options) override { m_options = options; }
    // The message type T selects the overload at compile time; the name is matched at run time
    // inside it. A value the message has no field for is lost here without an error.
    void AddInt(const std::string& name, int32_t value) override { TakeInt(m_message, name, value); }
    void AddInt64(const std::string& name, uint64_t value) override { TakeInt64(m_message, name, value); }
    void AddBool(const std::string& name, bool value) override { TakeBool(m_message, name, value); }
    void AddString(const std::string& name, const std::string& value) override {
        TakeString(m_message, name, value);
    }
    // Only the id is taken from the record; version, locale, region and the game room flag are
    // not. A session that was never set gives the all-ones id. T must therefore have a session_id
    // field.
    void SetContext(const SessionRecord& session) override { m_message.set_session_id(session.sessionId); }

    // True once every required field of the message is set. Dispatch checks this first, so an
    // event missing a required value is dropped instead of sent incomplete.
    bool IsReady() const override { return m_message.IsInitialized(); }
    // Replaces whatever the string held before. The result must be checked, since the bytes are of
    // no use after a failure.
    [[nodiscard]] bool Serialize(std::string& bytes) const override {
        return m_message.SerializeToString(&bytes);
    }
    // Includes the package, and Dispatch sends it as a header to tell which message type the body
    // holds.
    std::string GetTypeName() const override { return m_message.GetTypeName(); }
    std::string GetDebugText() const override { return m_message.DebugString(); }
    bool WantsResponse() const override { return m_options.responseHandling; }
    bool LogsPacket() const override { return m_options.packetLogging; }

    // The reference points into the sink and is valid only as long as the sink lives.
    const T& GetMessage() const { return m_message; }

private:
    // Filled over the life of the sink and not cleared by Dispatch, so each event needs a new
    // sink; the registry's Make is the place to get one.
    T m_message;
};

}  // namespace qma::analytics
