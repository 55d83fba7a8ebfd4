// The streaming transport: range mapping over the served layout, requests per part, digest checks.
#include "streaming/transport/Transport.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <thread>

#include "foundation/file/File.h"
#include "foundation/file/FileErrorState.h"
#include "foundation/file/FileLayer.h"
#include "foundation/hash/Md5.h"
#include "foundation/text/Digest.h"
#include "foundation/thread/ThreadPool.h"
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

// Whether the 32 digits after `chunk` data bytes are the MD5 of those bytes.
bool ChunkMatches(const char* data, size_t chunk) {
    uint8_t actual[16];
    uint8_t expected[16];
    Hash::MD5(actual, data, chunk);
    return String::HexToDigest(expected, data + chunk, kDigestTextLength) != nullptr &&
           std::memcmp(actual, expected, sizeof actual) == 0;
}

// Chunks are checked in batches of about this many bytes, and checked data of at least kCopySlice bytes is
// copied out in slices of that size; the process lends at most kHelpers pool workers to this at once, so
// a fast wire is not held to the speed of one thread's MD5 and copy.
constexpr int64_t kBatchBytes = 128 * 1024;
constexpr int64_t kCopySlice = 1 << 20;
constexpr int32_t kHelpers = 3;
std::atomic<int32_t> g_helpersBusy{0};

// What the fetching thread made of one reply while it arrived.
struct Taken {
    int64_t data = 0;       // data bytes in the checked chunks (digests not counted)
    bool mismatch = false;  // a chunk's digits did not match, or a chunk could not hold its digits
};

// One reply's chunks being checked and copied out, shared by the fetching thread and the helpers it lent
// batches to.
struct ChunkCheck {
    const char* body = nullptr;
    int32_t md5Size = 0;
    uint8_t* out = nullptr;  // where data byte `skip` of the reply goes
    int64_t skip = 0;
    std::atomic<bool> mismatch{false};
    std::atomic<int32_t> lent{0};  // batches still with helpers
    Lock::Event returned;          // auto-reset: the last lent batch came back

    // Checks the chunks of served bytes [from, to), which start on a chunk.
    void CheckBatch(int64_t from, int64_t to) {
        const int64_t stride = md5Size + kDigestTextLength;
        for (int64_t at = from; at < to && !mismatch.load(std::memory_order_relaxed); at += stride) {
            const int64_t n = std::min<int64_t>(md5Size, to - at - kDigestTextLength);
            if (!ChunkMatches(body + at, static_cast<size_t>(n))) mismatch.store(true);
        }
    }
    // Copies data bytes [from, to) of the checked reply to out, leaving the digits behind.
    void CopyBatch(int64_t from, int64_t to) const {
        if (md5Size <= 0) {
            std::memcpy(out + (from - skip), body + from, static_cast<size_t>(to - from));
            return;
        }
        const int64_t stride = md5Size + kDigestTextLength;
        for (int64_t chunk = from / md5Size; from < to; ++chunk) {
            const int64_t within = from - chunk * md5Size;
            const int64_t n = std::min(md5Size - within, to - from);
            std::memcpy(out + (from - skip), body + chunk * stride + within, static_cast<size_t>(n));
            from += n;
        }
    }
    void WaitForLent() {
        while (lent.load() > 0) returned.Wait(Lock::INFINITE);
    }
};

struct LentBatch {
    std::shared_ptr<ChunkCheck> check;
    int64_t from;
    int64_t to;
    bool copy;  // else check
};

void* RunLentBatch(void* argument) {
    std::unique_ptr<LentBatch> batch(static_cast<LentBatch*>(argument));
    if (batch->copy)
        batch->check->CopyBatch(batch->from, batch->to);
    else
        batch->check->CheckBatch(batch->from, batch->to);
    g_helpersBusy.fetch_sub(1);
    // The check stays alive through this reference until the event was set.
    if (batch->check->lent.fetch_sub(1) == 1) batch->check->returned.Set();
    return nullptr;
}

// Hands the batch to a pool worker when one may be lent; false when the caller does it itself.
bool LendBatch(const std::shared_ptr<ChunkCheck>& check, int64_t from, int64_t to, bool copy) {
    if (g_helpersBusy.fetch_add(1) >= kHelpers) {
        g_helpersBusy.fetch_sub(1);
        return false;
    }
    check->lent.fetch_add(1);
    auto* batch = new LentBatch{check, from, to, copy};
    if (ThreadPool::RunAndRelease(nullptr, &RunLentBatch, batch)) return true;
    delete batch;
    check->lent.fetch_sub(1);
    g_helpersBusy.fetch_sub(1);
    return false;
}

// Checks the reply's chunks as it arrives: each batch as soon as it is in, while the rest is still on the
// wire. Answers once the reply ended or a chunk failed, with every lent batch back.
Taken CheckAsItArrives(RangeCallback* callback, const std::shared_ptr<ChunkCheck>& check, int64_t length) {
    const int64_t md5Size = check->md5Size;
    const int64_t stride = md5Size + kDigestTextLength;
    // The last chunk holds what remains; a remainder that cannot hold its digits is a malformed reply.
    const int64_t tail = length % stride;
    const int64_t usable = tail > 0 && tail <= kDigestTextLength ? length - tail : length;
    const int64_t perBatch = std::max<int64_t>(1, kBatchBytes / stride) * stride;
    int64_t read = 0;
    int64_t have = callback->Received();
    while (read < usable && !check->mismatch.load()) {
        const int64_t end = std::min(usable, read + perBatch);
        if (have < end) have = callback->WaitForBytes(end);
        if (have < end) break;  // the reply ended short
        // The last batch stays here: lending it would only add a hand-off before the answer.
        if (end == usable || !LendBatch(check, read, end, false)) check->CheckBatch(read, end);
        read = end;
    }
    check->WaitForLent();
    Taken taken;
    taken.data = read / stride * md5Size + std::max<int64_t>(0, read % stride - kDigestTextLength);
    taken.mismatch = check->mismatch.load() || (usable < length && read == usable);
    return taken;
}

// Copies data bytes [skip, skip + count) of the checked reply to out, long runs in slices on helpers too.
void CopyData(const std::shared_ptr<ChunkCheck>& check, int64_t count) {
    const int64_t end = check->skip + count;
    int64_t at = check->skip;
    while (end - at > kCopySlice) {
        if (!LendBatch(check, at, at + kCopySlice, true)) break;
        at += kCopySlice;
    }
    check->CopyBatch(at, end);
    check->WaitForLent();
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
        if (!ChunkMatches(data + read, chunk)) return false;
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
    m_completion.Wait(Lock::INFINITE);
}

int64_t RangeCallback::WaitForBytes(int64_t count) {
    for (;;) {
        // The reader stores the count before it reads what is wanted, the waiter the other way round:
        // one of them sees the other's store, so a wake-up is never lost.
        m_wanted.store(count);
        if (m_received.load() >= count || m_completed.load()) break;
        m_arrived.Wait(Lock::INFINITE);
    }
    m_wanted.store(INT64_MAX);
    return m_received.load();
}

bool RangeCallback::OnData(const char* data, size_t length) {
    const int64_t wanted =
        std::min<int64_t>(m_range.last - m_range.first + 1, static_cast<int64_t>(m_body->size()));
    const int64_t received = m_received.load(std::memory_order_relaxed);  // only this thread adds to it
    if (received >= wanted) {
        m_overDelivered.store(true, std::memory_order_release);
        return true;
    }
    const auto take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), wanted - received));
    // Bytes go in place behind what was received: the waiter reads only below Received().
    std::memcpy(m_body->data() + received, data, take);
    m_received.store(received + static_cast<int64_t>(take));
    if (take < length) m_overDelivered.store(true, std::memory_order_release);
    if (received + static_cast<int64_t>(take) >= m_wanted.load()) m_arrived.Set();
    return true;
}

void RangeCallback::OnComplete(URL::DownloadResult result) {
    m_result = result;
    m_success = result == URL::Success || result == URL::Cancelled;
    m_completed.store(true);
    m_arrived.Set();
    m_completion.Set();
}

void RangeCallback::SetRange(int64_t first, int64_t last) {
    m_range.first = first;
    m_range.last = last;
    // Sized here, never while a reply arrives; a per-thread body only grows, so it is zero-filled once.
    const int64_t wanted = last - first + 1;
    if (wanted > 0 && static_cast<int64_t>(m_body->size()) < wanted)
        m_body->resize(static_cast<size_t>(wanted));
}

void RangeCallback::SetCookie(const std::string& name, const std::string& value) {
    m_cookieName = name;
    m_cookieValue = value;
}

void RangeCallback::Reset() {
    m_received = 0;
    m_wanted = INT64_MAX;
    m_completed = false;
    m_overDelivered = false;
    m_success = false;
    m_result = URL::Success;
    m_status = 0;
    m_arrived.Reset();
    m_completion.Reset();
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
        const int64_t length = entry.last - entry.first + 1;
        const int64_t skip = index == 0 ? dataOffset : 0;
        const int64_t count = std::min<int64_t>(entry.dataCount, size - copied);
        const int32_t md5Size = record.transport != nullptr ? record.transport->md5Size : 0;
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
            // Chunks are checked while the rest of the reply is still on the wire.
            auto check = std::make_shared<ChunkCheck>();
            check->body = body.data();
            check->md5Size = md5Size;
            check->out = out + copied;
            check->skip = skip;
            const Taken taken =
                md5Size > 0 ? CheckAsItArrives(&callback, check, length) : Taken{length, false};
            if (!config.callerWaits) callback.Wait();
            lastResult = callback.Result();
            if (!callback.Succeeded()) {
                state = lastResult == URL::TimedOut   ? STATE_TIMED_OUT
                        : lastResult == URL::NotFound ? STATE_NOT_FOUND
                                                      : STATE_FAILED;
                Pause(kRetryPauseMs);
                continue;
            }
            if (callback.Received() != length) {
                state = STATE_SHORT_DOWNLOAD;
                continue;
            }
            if (taken.mismatch) {
                state = STATE_DIGEST_MISMATCH;
                continue;
            }
            if (skip + count > taken.data) {
                state = STATE_SHORT_DOWNLOAD;
                continue;
            }
            CopyData(check, count);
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
