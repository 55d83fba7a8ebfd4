// The start-up data the program carries in its certificate table: a JSON object, with an optional expiry.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/json/Elements.h"

namespace Bootstrapper {

// Made on the worker thread's stack; only its Base64 text outlives the start-up.
class EmbeddedData {
public:
    // Reads the running program's certificate-table entry of type 5.
    EmbeddedData();
    // The same for a given entry text at the given time (milliseconds since 1970-01-01 00:00 UTC).
    EmbeddedData(const std::string& entryText, int64_t nowMilliseconds);

    // The value of a string member; empty when expired, absent or not a string.
    std::string GetString(const std::string& name) const;
    // The stored text in Base64 (RFC 4648 alphabet, "=" padding, no line breaks); empty when none.
    std::string GetBase64() const;

    bool IsExpired() const { return m_expired; }
    const std::string& GetText() const { return m_text; }

private:
    void Load(const std::string& entryText, int64_t nowMilliseconds);

    bool m_expired = false;
    std::string m_text;
    json::Object m_document;
};

// The text in Base64: RFC 4648 alphabet, "=" padding, no line breaks.
std::string EncodeBase64(const std::string& data);

}  // namespace Bootstrapper
