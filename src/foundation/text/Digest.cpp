// Digest to hexadecimal text and back; the reader never looks past the text it was given.
#include "foundation/text/Digest.h"

namespace Veltrane::String {

namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint8_t* ReadDigest(uint8_t out[kDigestSize], const char* text, std::size_t length) {
    if (text == nullptr || length < kDigestHexLength) return nullptr;
    uint8_t digest[kDigestSize];
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        const int high = HexValue(text[2 * i]);
        const int low = HexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return nullptr;
        digest[i] = static_cast<uint8_t>(high << 4 | low);
    }
    for (std::size_t i = 0; i < kDigestSize; ++i) out[i] = digest[i];
    return out;
}

}  // namespace

uint8_t* HexToDigest(uint8_t out[kDigestSize], const char* text) {
    if (text == nullptr) return nullptr;
    // Bounded scan: only the first 32 characters matter, and a terminator before them ends the text.
    std::size_t length = 0;
    while (length < kDigestHexLength && text[length] != '\0') ++length;
    return ReadDigest(out, text, length);
}

uint8_t* HexToDigest(uint8_t out[kDigestSize], const char* text, std::size_t length) {
    return ReadDigest(out, text, length);
}

bool DigestToHex(char out[kDigestHexLength + 1], const uint8_t digest[kDigestSize]) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
    out[kDigestHexLength] = '\0';
    return true;
}

}  // namespace Veltrane::String
