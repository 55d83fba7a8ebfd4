// Reading a reply's header lines as they arrive, across interim and followed redirect responses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace Veltrane::URL {

// The headers of the reply's final response. Lines come one at a time, each with or without its line end.
class ReplyHeaders {
public:
    // Redirects followed by the transfer before its answer counts as final.
    static constexpr long kMaxRedirects = 10;
    // Longer Last-Modified texts are not passed on.
    static constexpr size_t kMaxLastModified = 256;

    // Answers true when this line (the empty one) ended the header block of the final response.
    [[nodiscard]] bool Feed(std::string_view line);

    int32_t status = 0;  // of the response being read, then of the final one
    bool hasLastModified = false;
    std::string lastModified;
    bool hasContentLength = false;
    int64_t contentLength = -1;  // valid only with hasContentLength
    bool hasContentRange = false;
    std::string contentRange;

private:
    bool m_hasLocation = false;
    long m_redirects = 0;
};

// A whole decimal number within int64, blanks around it allowed.
[[nodiscard]] bool ParseInt64(std::string_view text, int64_t& out);

// "bytes first-last/total": the first and last byte sent (first <= last, both >= 0).
[[nodiscard]] bool ParseContentRange(std::string_view text, int64_t& first, int64_t& last);

}  // namespace Veltrane::URL
