// The transfer engine of HTTP requests: the thread that drives libcurl's multi handle, its callbacks, and
// the thread-pool reader that hands each reply's body to its callback.
#include "foundation/url/URLTransfer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <functional>
#include <memory>
#include <set>

#include "foundation/file/FileErrorState.h"
#include "foundation/module/Using.h"
#include "foundation/thread/ThreadPool.h"
#include "platform/error/Win32Error.h"

namespace Veltrane::URL::detail {

uint32_t TransportErrorFor(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return kInternetTimeout;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kInternetNameNotResolved;
        case CURLE_COULDNT_CONNECT:
            return kInternetCannotConnect;
        case CURLE_PEER_FAILED_VERIFICATION:
            return kInternetInvalidCa;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
            return kInternetSecureFailure;
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kInternetRedirectFailed;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_GOT_NOTHING:
            return kHttpInvalidServerResponse;
        default:
            return kInternetInternalError;
    }
}

DownloadResult ResultForTransportError(uint32_t error) {
    switch (error) {
        case kInternetTimeout:
            return TimedOut;
        case kInternetNameNotResolved:
            return NameNotResolved;
        case kInternetCannotConnect:
            return CannotConnect;
        default:
            return Failed;
    }
}

DownloadResult ResultForStatus(long status) {
    switch (status) {
        case 304:
            return NotModified;
        case 400:
            return BadRequest;
        case 403:
            return Forbidden;
        case 404:
            return NotFound;
        default:
            return Failed;
    }
}

// A header line must not be able to end the header block or start another header.

namespace {

std::mutex g_engineMutex;
Engine* g_engine = nullptr;
bool g_engineStopped = false;

}  // namespace

Engine* Engine::Get() {
    std::lock_guard<std::mutex> lock(g_engineMutex);
    if (g_engineStopped) return nullptr;
    if (!g_engine) {
        auto engine = std::make_unique<Engine>();
        if (engine->Start()) g_engine = engine.release();  // kept for the whole process
    }
    return g_engine;
}

void Engine::Stop() {
    m_stopping = true;
    curl_multi_wakeup(m_multi);
    (void)Thread::Wait(m_thread);
    (void)Thread::Release(m_thread);
    m_thread = nullptr;
}

namespace {

// The module's shut-down: requests still running complete before the thread modules go away.
void ShutdownTransfers() {
    Engine* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_engineMutex);
        engine = g_engine;
        g_engineStopped = true;
    }
    if (engine) engine->Stop();  // the engine itself stays: a late reader may still post to it
}

// Initialised before the registration below, so the TLS library's exit clean-up runs only after the
// transfer thread has stopped.
const bool g_curlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

}  // namespace

bool CurlReady() {
    return g_curlReady;
}

namespace {

Using::Registration g_registration("Veltrane::URL", &ShutdownTransfers, {"Veltrane::Thread"});

// ---- transfer-thread callbacks ------------------------------------------------------------------

}  // namespace

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    const size_t n = size * count;
    r->lastActivityMs = NowMs();
    if (!r->responseStarted) {
        r->responseStarted = true;
        r->callback->OnResponseStarted();
    }
    r->bytesMoved += static_cast<int64_t>(n);
    if (r->readerQueued) return n;  // trailers
    if (r->reply.Feed(std::string_view(data, n))) {
        r->status = r->reply.status;
        r->readerQueued = true;
        r->uploading = false;
        // The rate floor's first window of the body starts with it.
        r->windowStartMs = r->lastActivityMs;
        r->windowBytes = r->bytesMoved;
        r->engine->QueueReaderLater(r);
    }
    return n;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<Request*>(user);
    const size_t n = size * count;
    r->lastActivityMs = NowMs();
    r->bytesMoved += static_cast<int64_t>(n);
    if (!r->readerQueued) return n;  // body of a response that is not the final one
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        if (r->readerDone) return 0;  // the reader has stopped: so does the transfer
        if (r->filled.size() >= kRingSlots) {
            r->paused = true;
            r->pausedByWriter = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        std::vector<char> piece;
        if (!r->spare.empty()) {
            piece = std::move(r->spare.back());
            r->spare.pop_back();
        }
        piece.assign(data, data + n);
        r->filled.push_back(std::move(piece));
        wake = r->readerWaiting && !r->wakePending;
        if (wake) r->wakePending = true;
    }
    // One wake-up per pass of the transfer loop, not per piece.
    if (wake) r->engine->WakeLater(r);
    return n;
}

// Upload progress of a request with a body: it counts as activity, and the reply's head is due within the
// time-out of its last byte going out.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) {
    auto* r = static_cast<Request*>(user);
    if (sent > r->uploaded) {
        r->lastActivityMs = NowMs();
        r->sentMs = r->lastActivityMs;
        r->bytesMoved += static_cast<int64_t>(sent - r->uploaded);
        r->uploaded = sent;
        if (r->uploading && static_cast<size_t>(sent) >= r->postData.size()) {
            r->uploading = false;
            r->windowStartMs = r->lastActivityMs;
            r->windowBytes = r->bytesMoved;
        }
    }
    return 0;
}

namespace {

// ---- reply reader (thread-pool worker) ----------------------------------------------------------

void ReadBody(Request* r) {
    DownloadCallback* cb = r->callback;
    std::deque<std::vector<char>> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(r->mutex);
            for (auto& used : batch) {
                if (r->spare.size() >= kRingSlots) break;
                used.clear();
                r->spare.push_back(std::move(used));
            }
            batch.clear();
            while (r->filled.empty() && !r->streamEnded) {
                r->readerWaiting = true;
                const bool ready = r->dataReady.wait_for(
                    lock, kCancelSlice, [r] { return !r->filled.empty() || r->streamEnded; });
                r->readerWaiting = false;
                r->wakePending = false;
                if (!ready) {
                    lock.unlock();
                    if (cb->IsCancelled()) {
                        r->SetResult(Cancelled);
                        return;
                    }
                    lock.lock();
                }
            }
            if (r->filled.empty()) {
                // The stream ended: a short body with a named length is judged at completion.
                const bool shortWithLength = r->endCode == CURLE_PARTIAL_FILE && r->contentLength > 0;
                if (r->tooSlow)
                    r->SetResult(TimedOut);
                else if (r->endCode != CURLE_OK && !shortWithLength)
                    r->SetResult(Failed);
                return;
            }
            batch.swap(r->filled);
            // The ring is empty again: let the transfer go on while these pieces are handed over.
            if (r->paused && !r->unpausePosted) {
                r->unpausePosted = true;
                r->engine->Unpause(r);
            }
        }
        for (const std::vector<char>& piece : batch) {
            for (size_t off = 0; off < piece.size(); off += kReadSize) {
                size_t len = std::min(kReadSize, piece.size() - off);
                if (r->rangeLength >= 0 && r->bytesRead + static_cast<int64_t>(len) > r->rangeLength) {
                    // More than the range the reply itself names: what lies past it is never handed on.
                    len = static_cast<size_t>(r->rangeLength - r->bytesRead);
                    if (len > 0 && cb->OnData(piece.data() + off, len))
                        r->bytesRead += static_cast<int64_t>(len);
                    r->SetResult(Failed);
                    return;
                }
                if (!cb->OnData(piece.data() + off, len)) {
                    r->SetResult(WriteFailed);
                    return;
                }
                if (cb->IsCancelled()) {
                    r->SetResult(Cancelled);
                    return;
                }
                r->bytesRead += static_cast<int64_t>(len);
            }
        }
    }
}

void ReadReply(Request* r) {
    DownloadCallback* cb = r->callback;
    if (r->cancelledByCaller) {
        r->SetResult(Cancelled);
    } else if (r->transportError != 0) {
        r->SetResult(ResultForTransportError(r->transportError));
    } else {
        cb->OnStatusCode(r->status);
        if (r->status < 200 || r->status > 299) {
            r->SetResult(ResultForStatus(r->status));  // an error page is never handed over as data
        } else {
            if (r->rangeAsked) {
                // A server that ignored the range sends the resource from byte 0: not what was asked.
                int64_t first = 0, last = 0;
                if (r->status != 206 || !r->reply.hasContentRange ||
                    !ParseContentRange(r->reply.contentRange, first, last) || first != r->range.first ||
                    last > r->range.last)
                    r->SetResult(Failed);
                else
                    r->rangeLength = last - first + 1;
                // A body announced longer or shorter than its own range is not that range.
                if (r->rangeLength >= 0 && r->reply.hasContentLength &&
                    r->reply.contentLength != r->rangeLength)
                    r->SetResult(Failed);
            }
            if (r->result == Success) {
                if (r->reply.hasLastModified) cb->OnLastModified(r->reply.lastModified);
                if (r->reply.hasContentLength) {
                    r->contentLength = r->reply.contentLength;
                    cb->OnContentLength(r->contentLength);
                }
            }
        }
    }
    // A request whose caller already gave up (a detached fail-over attempt) ends Cancelled, not Success.
    if (r->result == Success && r->transportError == 0 && cb->IsCancelled()) r->SetResult(Cancelled);
    if (r->result == Success && cb->WantsContent()) {
        ReadBody(r);
    } else {
        r->contentLength = 0;
    }
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->readerDone = true;
        r->filled.clear();
    }
    r->engine->Close(r);
}

void* ReaderMain(void* request) {
    ReadReply(static_cast<Request*>(request));
    return nullptr;
}

}  // namespace

void Engine::QueueReader(Request* r) {
    if (!ThreadPool::RunAndRelease(nullptr, &ReaderMain, r)) {
        // No worker: complete without reading.
        r->SetResult(Failed);
        r->contentLength = 0;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->readerDone = true;
        }
        Close(r);
    }
}

}  // namespace Veltrane::URL::detail
