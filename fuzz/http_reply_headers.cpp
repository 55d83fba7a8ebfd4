// Reply header lines from a server, as the URL layer reads them: arbitrary lines, then the texts kept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "foundation/url/URLReplyHeaders.h"

// Cuts the input into lines and feeds them to one ReplyHeaders until it reports the final line or
// the text runs out, then checks the range, length and date it kept.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Veltrane::URL::ReplyHeaders reply;
    while (!text.empty()) {
        size_t end = text.find('\n');
        // The newline stays with its line: "a\nb" is fed as "a\n" and then "b".
        end = end == std::string_view::npos ? text.size() : end + 1;
        const bool final = reply.Feed(text.substr(0, end));
        text.remove_prefix(end);
        if (final) break;
    }
    int64_t first = 0, last = 0;
    if (Veltrane::URL::ParseContentRange(reply.contentRange, first, last) && (first < 0 || last < first))
        __builtin_trap();
    if (reply.hasContentLength && reply.contentLength < 0) __builtin_trap();
    if (reply.hasLastModified && reply.lastModified.size() > Veltrane::URL::ReplyHeaders::kMaxLastModified)
        __builtin_trap();
    return 0;
}
