// Digest text from outside (served file names, body digit groups): never read past the given text, and
// whatever is accepted converts back to the same digits.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/text/Digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Veltrane::String;
    // Exactly sized copies, so that any read past the end is caught.
    std::unique_ptr<char[]> bounded(new char[size == 0 ? 1 : size]);
    std::memcpy(bounded.get(), data, size);
    std::unique_ptr<char[]> terminated(new char[size + 1]);
    std::memcpy(terminated.get(), data, size);
    terminated[size] = '\0';

    uint8_t digest[kDigestSize];
    const bool byLength = HexToDigest(digest, bounded.get(), size) != nullptr;
    if (byLength) {
        char hex[kDigestHexLength + 1];
        DigestToHex(hex, digest);
        for (size_t i = 0; i < kDigestHexLength; ++i) {
            if (std::toupper(static_cast<unsigned char>(bounded[i])) != hex[i]) std::abort();
        }
    }
    const bool byTerminator = HexToDigest(digest, terminated.get()) != nullptr;
    // Both forms agree unless a NUL sits among the first 32 bytes (the terminated form stops there).
    if (std::memchr(data, 0, size < kDigestHexLength ? size : kDigestHexLength) == nullptr &&
        byLength != byTerminator) {
        std::abort();
    }
    return 0;
}
