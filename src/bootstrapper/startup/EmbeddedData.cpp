// The start-up data: read, parsed, checked for expiry and encoded for the command line.
#include "bootstrapper/startup/EmbeddedData.h"

#include <chrono>
#include <limits>

#include "bootstrapper/system/CertificateTable.h"
#include "foundation/json/Reader.h"

namespace Bootstrapper {
namespace {

// Loads a JSON entry, drops it when its expiry time has come, and serves its string members and
// its Base64 form. Both constructors go through Load, which parses into m_document, checks
// "expires_at" against the given time and keeps the raw text only as its last step. A parse
// failure and an expiry therefore both leave the document and the text empty, and m_expired tells
// them apart.
int64_t NowMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The decimal digits of the text as an unsigned 64-bit number, as strtoull reads them: leading blanks, an
// optional sign, digits up to the first other character (none give 0), saturating at the top.
uint64_t ParseUnsigned(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || (text[at] >= '\t' && text[at] <= '\r'))) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const auto digit = static_cast<uint64_t>(text[at] - '0');
        // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next
        // digit 5 still fits and gives the maximum, while a 6 saturates.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            return std::numeric_limits<uint64_t>::max();
        }
        value = value * 10 + digit;
    }
    // A minus sign wraps around as in strtoull, so "-1" gives the largest 64-bit value.
    return negative ? 0 - value : value;
}

}  // namespace

EmbeddedData::EmbeddedData() {
    Load(GetEmbeddedDataText(), NowMilliseconds());
}

EmbeddedData::EmbeddedData(const std::string& entryText, int64_t nowMilliseconds) {
    Load(entryText, nowMilliseconds);
}

void EmbeddedData::Load(const std::string& entryText, int64_t nowMilliseconds) {
    // An empty entry is not an error: the object stays empty and does not count as expired.
    if (entryText.empty()) return;
    try {
        json::Reader::Read(m_document, entryText);
    } catch (const json::Exception&) {
        // The failed read may have filled part of the document, so it is replaced by an empty one.
        m_document = json::Object();
        return;
    }
    const auto expiresAt = m_document.Find("expires_at");
    if (expiresAt != m_document.end() && expiresAt->element.Is<json::String>()) {
        const uint64_t expiry = ParseUnsigned(expiresAt->element.CastTo<json::String>().Value());
        // The sign is checked first, because a negative time cast to unsigned would become huge
        // and pass every expiry. The entry is already expired at the exact millisecond; a text
        // without digits reads as 0 and so expires at any non-negative time.
        if (nowMilliseconds >= 0 && static_cast<uint64_t>(nowMilliseconds) >= expiry) {
            m_expired = true;
            m_document = json::Object();
            return;
        }
    }
    m_text = entryText;
}

std::string EmbeddedData::GetString(const std::string& name) const {
    if (m_expired) return std::string();
    const auto member = m_document.Find(name);
    if (member == m_document.end() || !member->element.Is<json::String>()) return std::string();
    return member->element.CastTo<json::String>().Value();
}

std::string EmbeddedData::GetBase64() const {
    if (m_expired) return std::string();
    return EncodeBase64(m_text);
}

std::string EncodeBase64(const std::string& data) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((data.size() + 2) / 3 * 4);
    size_t at = 0;
    for (; at + 3 <= data.size(); at += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
        // 5, 46 and so "TWFu". The cast to unsigned char keeps bytes from 0x80 up from being
        // sign-extended over their neighbours.
        const uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8 |
                               static_cast<uint32_t>(static_cast<unsigned char>(data[at + 2]));
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        out += kAlphabet[group >> 6 & 63];
        out += kAlphabet[group & 63];
    }
    // One or two bytes can remain, and the missing low bits stay zero: "M" gives "TQ==" and "Ma"
    // gives "TWE=".
    const size_t left = data.size() - at;
    if (left > 0) {
        uint32_t group = static_cast<uint32_t>(static_cast<unsigned char>(data[at])) << 16;
        if (left == 2) group |= static_cast<uint32_t>(static_cast<unsigned char>(data[at + 1])) << 8;
        out += kAlphabet[group >> 18 & 63];
        out += kAlphabet[group >> 12 & 63];
        out += left == 2 ? kAlphabet[group >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace Bootstrapper
