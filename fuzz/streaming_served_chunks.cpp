// Served bodies from outside: the digest check reads only within the body, and what it accepts is exactly
// the chunks' data; the range mapping keeps every request inside the served stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "streaming/transport/Transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace Transport = Veltrane::Streaming::Transport;
    if (size < 12) return 0;
    int32_t md5Size = 0;
    int32_t split = 0;
    uint32_t where = 0;
    std::memcpy(&md5Size, data, 4);
    std::memcpy(&split, data + 4, 4);
    std::memcpy(&where, data + 8, 4);
    md5Size = 1 + static_cast<int32_t>(static_cast<uint32_t>(md5Size) % 4096);
    std::string body(reinterpret_cast<const char*>(data + 12), size - 12);
    const size_t before = body.size();
    if (Transport::VerifyAndStrip(&body, md5Size) && body.size() > before) std::abort();

    // Mapping a range of a file whose size is the body's length.
    const auto fileSize = static_cast<int64_t>(before) + 1;
    const int64_t offset = where % fileSize;
    const int64_t count = 1 + static_cast<int64_t>(where / 7) % (fileSize - offset);
    int64_t first = offset;
    int64_t last = offset + count - 1;
    const int64_t dataOffset = Transport::MapRange(md5Size, &first, &last, fileSize);
    const int64_t stream = fileSize + (fileSize + md5Size - 1) / md5Size * 32;
    if (first < 0 || last >= stream || first > last || dataOffset < 0 || dataOffset >= md5Size) std::abort();
    if (split > 0) {
        split = static_cast<int32_t>(static_cast<uint32_t>(split) % 65536) / md5Size * md5Size;
        if (split > 0) {
            std::vector<Transport::RequestEntry> entries;
            Transport::SplitIntoParts("f", first, last, dataOffset, split, md5Size, count, &entries);
            int64_t total = 0;
            for (const auto& entry : entries) {
                if (entry.first < 0 || entry.first > entry.last || entry.dataCount < 0) std::abort();
                total += entry.dataCount;
            }
            if (total != count) std::abort();
        }
    }
    return 0;
}
