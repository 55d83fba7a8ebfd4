// The streaming transport: range mapping over the served layout, requests per part, digest checks.
#include "streaming/transport/Transport.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/file/FileLayer.h"
#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "streaming/util/StreamingError.h"
#include "streaming/util/StreamingState.h"

namespace Veltrane::Streaming::Transport {

namespace {

constexpr uint32_t kRetryPauseMs = 10;

enum FetchState {
    STATE_NONE = 0,
    STATE_NOT_STARTED,
    STATE_TIMED_OUT,
    STATE_NOT_FOUND,
    STATE_FAILED,
    STATE_SHORT_DOWNLOAD,
    STATE_DIGEST_MISMATCH,
    STATE_SHORT_COPY,
};

const char* StateText(FetchState state) {
    switch (state) {
        case STATE_NOT_STARTED:
            return "DownloadURL failed with no error";
        case STATE_TIMED_OUT:
            return "DownloadURL failed - Timed out";
        case STATE_NOT_FOUND:
            return "DownloadURL failed - File not found";
        case STATE_FAILED:
            return "DownloadURL failed";
        case STATE_SHORT_DOWNLOAD:
            return "Downloaded smaller than expected";
        case STATE_DIGEST_MISMATCH:
            return "MD5 check failed";
        case STATE_SHORT_COPY:
            return "Copied smaller than expected";
        default:
            return "Unknown error";
    }
}

void Pause(uint32_t ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Data bytes among served-stream offsets [0, position).
int64_t DataBytesBefore(int64_t position, int64_t md5Size) {
    const int64_t stride = md5Size + kDigestTextLength;
    return position / stride * md5Size + std::min(position % stride, md5Size);
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

const Config& GetConfig() {
    static const Config config;
    return config;
}

int64_t MapRange(int32_t md5Size, int64_t* first, int64_t* last, int64_t fileSize) {
    const int64_t m = md5Size;
    const int64_t offset = *first;
    const int64_t k0 = offset / m;
    *first = k0 * (m + kDigestTextLength);
    const int64_t lastData = std::min((*last / m + 1) * m - 1, fileSize - 1);
    const int64_t chunks = lastData / m + 1;
    *last = lastData + chunks * kDigestTextLength;
    return offset - k0 * m;
}

void SplitIntoParts(const std::string& serverPath, int64_t first, int64_t last, int64_t dataOffset,
                    int32_t splitSize, int32_t md5Size, int64_t wanted, std::vector<RequestEntry>* entries) {
    entries->clear();
    const int64_t m = md5Size;
    const int64_t part = splitSize + splitSize / m * kDigestTextLength;
    int64_t left = wanted;
    for (int64_t index = first / part; index <= last / part && left > 0; ++index) {
        const int64_t start = std::max(first, index * part);
        const int64_t end = std::min(last, (index + 1) * part - 1);
        int64_t data = DataBytesBefore(end + 1, m) - DataBytesBefore(start, m);
        if (entries->empty()) data -= dataOffset;
        data = std::clamp<int64_t>(data, 0, left);
        left -= data;
        entries->push_back(
            RequestEntry{FormatText("%s.%lld", serverPath.c_str(), static_cast<long long>(index)),
                         start - index * part, end - index * part, data});
    }
}

bool VerifyAndStrip(std::string* body, int32_t md5Size) {
    if (md5Size <= 0) return false;
    const size_t length = body->size();
    char* data = body->data();
    size_t read = 0;
    size_t written = 0;
    while (read < length) {
        if (length - read <= static_cast<size_t>(kDigestTextLength)) return false;
        const size_t chunk = std::min(static_cast<size_t>(md5Size), length - read - kDigestTextLength);
        uint8_t actual[16];
        uint8_t expected[16];
        Hash::MD5(actual, data + read, chunk);
        if (String::HexToDigest(expected, data + read + chunk, kDigestTextLength) == nullptr ||
            std::memcmp(actual, expected, sizeof actual) != 0)
            return false;
        if (written != read) std::memmove(data + written, data + read, chunk);
        written += chunk;
        read += chunk + kDigestTextLength;
    }
    body->resize(written);
    return true;
}

// --- callback ----------------------------------------------------------------------------------------

RangeCallback::RangeCallback(std::string* body) : m_body(body), m_timeout(GetConfig().timeoutMs) {}

bool RangeCallback::IsCancelled() {
    return m_overDelivered.load(std::memory_order_acquire) || AreTransfersCancelled();
}

void RangeCallback::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_completed.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
}

bool RangeCallback::OnData(const char* data, size_t length) {
    const int64_t wanted = m_range.last - m_range.first + 1;
    if (m_received >= wanted) {
        m_overDelivered.store(true, std::memory_order_release);
        return true;
    }
    const auto take =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), wanted - m_received));
    m_body->append(data, take);
    m_received += static_cast<int64_t>(take);
    if (take < length) m_overDelivered.store(true, std::memory_order_release);
    return true;
}

void RangeCallback::OnComplete(URL::DownloadResult result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_success = result == URL::Success || result == URL::Cancelled;
    m_signalled = true;
    m_completed.notify_all();
}

void RangeCallback::SetRange(int64_t first, int64_t last) {
    m_range.first = first;
    m_range.last = last;
}

void RangeCallback::SetCookie(const std::string& name, const std::string& value) {
    m_cookieName = name;
    m_cookieValue = value;
}

void RangeCallback::Reset() {
    m_body->clear();
    m_received = 0;
    m_overDelivered = false;
    m_success = false;
    m_result = URL::Success;
    m_status = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

// --- fetching ------------------------------------------------------------------------------------------

bool Fetch(const FetchRecord& record, void* buffer, int64_t fileSize, int64_t offset, int64_t size) {
    if (offset < 0 || size <= 0 || offset > fileSize || size > fileSize - offset) {
        PushErrorFormat(0, File::ERROR_FLAG_HTTP_DOWNLOAD, "Transport::Fetch - Range outside the file: %s",
                        record.url.c_str());
        return false;
    }
    if (StartsWith(record.url, "file://")) return FetchFile(record, buffer, offset, size);
    if (StartsWith(record.url, "http://") || StartsWith(record.url, "https://"))
        return FetchHttp(record, buffer, fileSize, offset, size);
    PushErrorFormat(0, File::ERROR_FLAG_HTTP_DOWNLOAD, "Transport::Fetch - No server for %s",
                    record.url.c_str());
    return false;
}

bool FetchFile(const FetchRecord& record, void* buffer, int64_t offset, int64_t size) {
    const std::string path = record.url.substr(std::strlen("file://"));
    File::StreamRecord* stream = nullptr;
    const uint32_t flags = File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING;
    if (!File::OpenOnStack(path.c_str(), File::GetStackWithoutStreaming(), flags, &stream)) return false;
    bool ok = true;
    auto* out = static_cast<uint8_t*>(buffer);
    while (ok && size > 0) {
        const int32_t piece = static_cast<int32_t>(std::min<int64_t>(size, 1 << 30));
        ok = File::ReadAtExact(stream, out, piece, offset);
        out += piece;
        offset += piece;
        size -= piece;
    }
    (void)File::Close(stream);
    return ok;
}

bool FetchHttp(const FetchRecord& record, void* buffer, int64_t fileSize, int64_t offset, int64_t size) {
    const Config& config = GetConfig();
    int64_t first = offset;
    int64_t last = offset + size - 1;
    int64_t dataOffset = 0;
    std::vector<RequestEntry> entries;
    if (record.transport != nullptr && record.transport->md5Size > 0) {
        dataOffset = MapRange(record.transport->md5Size, &first, &last, fileSize);
        if (record.transport->splitSize > 0) {
            SplitIntoParts(record.serverPath, first, last, dataOffset, record.transport->splitSize,
                           record.transport->md5Size, size, &entries);
        } else {
            entries.push_back(RequestEntry{record.serverPath, first, last, size});
        }
    } else {
        entries.push_back(RequestEntry{record.serverPath, first, last, size});
    }

    static thread_local std::string body;
    RangeCallback callback(&body);
    FetchState state = STATE_NONE;
    int32_t lastResult = 0;
    int64_t copied = 0;
    bool allDone = true;
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t index = 0; index < entries.size(); ++index) {
        const RequestEntry& entry = entries[index];
        body.reserve(static_cast<size_t>(entry.last - entry.first + 1));
        bool done = false;
        for (int32_t attempt = 0; attempt < std::max(record.attempts, 1) && !done; ++attempt) {
            if (AreTransfersCancelled()) {
                state = STATE_FAILED;
                break;
            }
            callback.Reset();
            callback.SetRange(entry.first, entry.last);
            if (!config.cookieName.empty() && !config.cookieValue.empty())
                callback.SetCookie(config.cookieName, config.cookieValue);
            if (!URL::DownloadURL(record.serverList, entry.path, &callback)) {
                state = STATE_NOT_STARTED;
                Pause(kRetryPauseMs);
                continue;
            }
            if (!config.callerWaits) callback.Wait();
            lastResult = callback.Result();
            if (!callback.Succeeded()) {
                state = lastResult == URL::TimedOut   ? STATE_TIMED_OUT
                        : lastResult == URL::NotFound ? STATE_NOT_FOUND
                                                      : STATE_FAILED;
                Pause(kRetryPauseMs);
                continue;
            }
            if (static_cast<int64_t>(body.size()) != entry.last - entry.first + 1) {
                state = STATE_SHORT_DOWNLOAD;
                continue;
            }
            if (record.transport != nullptr && record.transport->md5Size > 0 &&
                !VerifyAndStrip(&body, record.transport->md5Size)) {
                state = STATE_DIGEST_MISMATCH;
                continue;
            }
            const int64_t skip = index == 0 ? dataOffset : 0;
            const int64_t count = std::min<int64_t>(entry.dataCount, size - copied);
            if (skip + count > static_cast<int64_t>(body.size())) {
                state = STATE_SHORT_DOWNLOAD;
                continue;
            }
            std::memcpy(out + copied, body.data() + skip, static_cast<size_t>(count));
            copied += count;
            done = true;
        }
        if (!done) allDone = false;
    }
    if (allDone && copied == size) return true;
    if (allDone) state = STATE_SHORT_COPY;
    PushErrorFormat(lastResult, File::ERROR_FLAG_HTTP_DOWNLOAD, "%s - %s (%d)", StateText(state),
                    record.url.c_str(), callback.Status());
    return false;
}

}  // namespace Veltrane::Streaming::Transport
