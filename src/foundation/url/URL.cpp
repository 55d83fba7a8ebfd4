// HTTP requests over libcurl's multi interface: one transfer thread drives every request, a thread-pool
// worker reads each reply and hands its body to the callback.
#include "foundation/url/URL.h"
#include "foundation/url/URLReplyHeaders.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "foundation/module/Using.h"
#include "foundation/thread/Thread.h"
#include "foundation/thread/ThreadPool.h"
#include "foundation/time/Time.h"
#include "platform/Net.h"
#include "platform/Win32Error.h"

namespace Veltrane::URL {

std::string DownloadCallback::GetMethod() {
    if (GetPostData()) return "POST";
    return WantsContent() ? "GET" : "HEAD";
}

namespace {

// Reply pieces are at most this long, as the original read buffer was.
constexpr size_t kReadSize = 16416;
// Pieces the transfer thread may hold ahead of the reader before it pauses the transfer.
constexpr size_t kRingSlots = 64;
constexpr auto kCancelSlice = std::chrono::milliseconds(100);
// At shut-down, how long requests still running get to complete.
constexpr int64_t kShutdownGraceMs = 3000;
constexpr size_t kMaxUrlPart = 1024;
// A reply (or an upload) slower than this over a whole time-out window has stalled, however steadily it
// drips: every byte restarts the no-data timer, so that timer alone never ends it.
constexpr int64_t kMinBytesPerSecond = 1024;
constexpr const char* kTransferThreadName = "Veltrane URL Transfer";

// Transport error numbers kept in the request, as the system's HTTP stack reports them.
constexpr uint32_t kInternetTimeout = 12002;
constexpr uint32_t kInternetInternalError = 12004;
constexpr uint32_t kInternetInvalidUrl = 12005;
constexpr uint32_t kInternetNameNotResolved = 12007;
constexpr uint32_t kInternetInvalidCa = 12045;
constexpr uint32_t kInternetCannotConnect = 12029;
constexpr uint32_t kInternetRedirectFailed = 12156;
constexpr uint32_t kInternetSecureFailure = 12175;
constexpr uint32_t kHttpInvalidServerResponse = 12152;

int64_t NowMs() {
    return static_cast<int64_t>(Veltrane::Time::GetMilliseconds());
}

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
bool CleanHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || c == ':') return false;
    }
    return true;
}

struct Session {
    bool direct = false;
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Session*>(user)->locks[data].lock();
    }
    static void Unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Session*>(user)->locks[data].unlock();
    }
};

class Engine;

// One request from start to completion.
struct Request {
    DownloadCallback* callback = nullptr;
    Engine* engine = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    std::string postData;
    bool hasPostData = false;
    int32_t timeoutMs = 60000;
    ByteRange range;
    bool rangeAsked = false;

    // Transfer thread only.
    bool inMulti = false;
    bool responseStarted = false;
    bool readerQueued = false;
    bool pausedByWriter = false;
    bool uploading = false;  // the body is still going out
    int64_t lastActivityMs = 0;
    int64_t sentMs = 0;         // the request went out whole: its reply's head is due within the time-out
    int64_t windowStartMs = 0;  // the current window of the rate floor
    int64_t windowBytes = 0;    // bytesMoved when it began
    int64_t bytesMoved = 0;     // received, and for an upload sent
    curl_off_t uploaded = 0;

    // Written by the transfer thread before the reader is queued, read by the reader.
    int32_t status = 0;
    ReplyHeaders reply;
    uint32_t transportError = 0;

    // Body hand-over between the transfer thread and the reader.
    std::mutex mutex;
    std::condition_variable dataReady;
    std::deque<std::vector<char>> filled;
    std::vector<std::vector<char>> spare;
    bool paused = false;
    bool unpausePosted = false;
    bool streamEnded = false;
    CURLcode endCode = CURLE_OK;
    bool tooSlow = false;  // the stream ended below the rate floor
    bool readerDone = false;
    bool readerWaiting = false;
    bool wakePending = false;

    // Reader, then the transfer thread at completion.
    DownloadResult result = Success;
    int64_t contentLength = 0;
    int64_t bytesRead = 0;
    int64_t rangeLength = -1;  // bytes the reply's Content-Range promises

    void SetResult(DownloadResult r) {
        if (result == Success) result = r;
    }

    ~Request();
};

// The transfer thread and the multi handle it drives.
class Engine {
public:
    static Engine* Get();

    Engine() = default;

    void Submit(Request* r) { Post({Command::Add, r}); }
    // Transfer thread: wake r's reader once this pass of the loop is done.
    void WakeLater(Request* r) { m_toWake.push_back(r); }
    // Transfer thread: r's head is complete; its reader starts once this pass is done, so that a reply
    // that arrived whole in the pass is handed on in one go, without waking the reader again.
    void QueueReaderLater(Request* r) { m_toQueue.push_back(r); }

    // Completes what is still running (bounded) and ends the transfer thread.
    void Stop();
    void Unpause(Request* r) { Post({Command::Resume, r}); }
    void Close(Request* r) { Post({Command::Finish, r}); }

private:
    struct Command {
        enum Kind { Add, Resume, Finish } kind;
        Request* request;
    };

    bool Start() {
        m_multi = curl_multi_init();
        if (!m_multi) return false;
        if (!Thread::Create(m_thread, &Engine::Main, this, kTransferThreadName)) {
            curl_multi_cleanup(m_multi);
            m_multi = nullptr;
            return false;
        }
        return true;
    }

    void Post(Command c) {
        {
            std::lock_guard<std::mutex> lock(m_queueMutex);
            m_queue.push_back(c);
        }
        curl_multi_wakeup(m_multi);
    }

    static void* Main(void* self) {
        static_cast<Engine*>(self)->Loop();
        return nullptr;
    }

    void Loop() {
        std::deque<Command> work;
        int64_t stopDeadline = 0;
        for (;;) {
            if (m_stopping.load()) {
                // Every transfer ends now; their readers finish and their completions follow.
                if (stopDeadline == 0) stopDeadline = NowMs() + kShutdownGraceMs;
                std::vector<Request*> running(m_active.begin(), m_active.end());
                for (Request* r : running) TransferEnded(r, CURLE_ABORTED_BY_CALLBACK);
                StartReaders();
                if (m_live.empty() || NowMs() > stopDeadline) return;
            }
            {
                std::lock_guard<std::mutex> lock(m_queueMutex);
                work.swap(m_queue);
            }
            for (const Command& c : work) {
                switch (c.kind) {
                    case Command::Add:
                        Add(c.request);
                        break;
                    case Command::Resume:
                        Resume(c.request);
                        break;
                    case Command::Finish:
                        Finish(c.request);
                        break;
                }
            }
            work.clear();
            int running = 0;
            curl_multi_perform(m_multi, &running);
            for (Request* r : m_toWake) r->dataReady.notify_one();
            m_toWake.clear();
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                Request* r = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &r);
                if (r) TransferEnded(r, msg->data.result);
            }
            StartReaders();
            CheckStalls();
            long wait = m_active.empty() ? 1000 : 100;
            long curlWait = -1;
            curl_multi_timeout(m_multi, &curlWait);
            if (curlWait >= 0 && curlWait < wait) wait = curlWait;
            if (wait > 0) curl_multi_poll(m_multi, nullptr, 0, static_cast<int>(wait), nullptr);
        }
    }

    void Add(Request* r) {
        m_live.insert(r);
        const int64_t now = NowMs();
        r->lastActivityMs = now;
        r->sentMs = now;
        r->windowStartMs = now;
        r->uploading = r->hasPostData && !r->postData.empty();
        if (curl_multi_add_handle(m_multi, r->easy) != CURLM_OK) {
            TransferEnded(r, CURLE_FAILED_INIT);
            return;
        }
        r->inMulti = true;
        m_active.insert(r);
    }

    void Resume(Request* r) {
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->paused = false;
            r->unpausePosted = false;
        }
        if (!r->inMulti || !r->pausedByWriter) return;
        r->pausedByWriter = false;
        // Time we held the transfer back counts against neither timer.
        r->lastActivityMs = NowMs();
        r->windowStartMs = r->lastActivityMs;
        r->windowBytes = r->bytesMoved;
        curl_easy_pause(r->easy, CURLPAUSE_CONT);  // may call the write callback at once
    }

    // The transfer is over (completed, failed or stopped by us); its bytes may still be queued.
    void TransferEnded(Request* r, CURLcode code, bool tooSlow = false) {
        Detach(r);
        if (!r->readerQueued) {
            if (code != CURLE_OK) r->transportError = TransportErrorFor(code);
            long status = 0;
            curl_easy_getinfo(r->easy, CURLINFO_RESPONSE_CODE, &status);
            if (!r->status) r->status = static_cast<int32_t>(status);
        }
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            r->streamEnded = true;
            r->endCode = code;
            r->tooSlow = tooSlow;
        }
        r->dataReady.notify_one();
        if (!r->readerQueued) QueueReader(r);
    }

    void Detach(Request* r) {
        if (r->inMulti) {
            curl_multi_remove_handle(m_multi, r->easy);
            r->inMulti = false;
        }
        m_active.erase(r);
    }

    // Time-outs while we are not holding the transfer back: no byte for the request's time-out; the reply's
    // head not complete within the time-out of the request going out; or, over a whole time-out window of
    // the upload or of the body, fewer bytes than the rate floor.
    void CheckStalls() {
        if (m_active.empty()) return;
        const int64_t now = NowMs();
        std::vector<std::pair<Request*, bool>> stalled;
        for (Request* r : m_active) {
            if (r->pausedByWriter) continue;
            if (now - r->lastActivityMs > r->timeoutMs) {
                stalled.emplace_back(r, false);
            } else if (!r->uploading && !r->readerQueued) {
                if (now - r->sentMs > r->timeoutMs) stalled.emplace_back(r, false);
            } else if (now - r->windowStartMs >= r->timeoutMs) {
                if (r->bytesMoved - r->windowBytes < kMinBytesPerSecond * r->timeoutMs / 1000) {
                    // Still dripping ends the request now; a stream that has gone silent is left to the
                    // no-data timer, which is about to end it.
                    if (now - r->lastActivityMs < r->timeoutMs / 2) stalled.emplace_back(r, true);
                } else {
                    r->windowStartMs = now;
                    r->windowBytes = r->bytesMoved;
                }
            }
        }
        for (const auto& [r, tooSlow] : stalled) TransferEnded(r, CURLE_OPERATION_TIMEDOUT, tooSlow);
    }

public:
    void QueueReader(Request* r);

private:
    void StartReaders() {
        for (Request* r : m_toQueue) QueueReader(r);
        m_toQueue.clear();
    }

    void Finish(Request* r) {
        Detach(r);
        m_live.erase(r);
        DownloadCallback* cb = r->callback;
        if (cb->WantsContent() && r->result == Success &&
            ((r->contentLength != 0 && r->bytesRead != r->contentLength) ||
             (r->rangeLength > 0 && r->bytesRead < r->rangeLength)))
            r->result = Incomplete;
        const DownloadResult result = r->result;
        delete r;
        cb->OnComplete(result);
    }

    CURLM* m_multi = nullptr;
    Thread::ThreadRecord* m_thread = nullptr;
    std::atomic<bool> m_stopping{false};
    std::mutex m_queueMutex;
    std::deque<Command> m_queue;
    std::set<Request*> m_active;  // in the multi handle
    std::set<Request*> m_live;    // added and not yet completed
    std::vector<Request*> m_toWake;
    std::vector<Request*> m_toQueue;
};

Request::~Request() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
}

std::mutex g_engineMutex;
Engine* g_engine = nullptr;
bool g_engineStopped = false;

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

Using::Registration g_registration("Veltrane::URL", &ShutdownTransfers, {"Veltrane::Thread"});

// ---- transfer-thread callbacks ------------------------------------------------------------------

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
    if (r->transportError != 0) {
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

// ---- sessions and settings ----------------------------------------------------------------------

std::mutex g_settingsMutex;
std::string g_caFile;

Session* GetSession(bool direct) {
    static std::mutex mutex;
    static Session* sessions[2] = {nullptr, nullptr};
    if (!g_curlReady) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    Session*& slot = sessions[direct ? 1 : 0];
    if (!slot) {
        auto s = std::make_unique<Session>();
        s->direct = direct;
        s->share = curl_share_init();
        if (!s->share) return nullptr;  // not kept; the next request tries again
        curl_share_setopt(s->share, CURLSHOPT_LOCKFUNC, &Session::Lock);
        curl_share_setopt(s->share, CURLSHOPT_UNLOCKFUNC, &Session::Unlock);
        curl_share_setopt(s->share, CURLSHOPT_USERDATA, s.get());
        curl_share_setopt(s->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
        slot = s.release();  // lives for the whole process
    }
    return slot;
}

struct SplitUrl {
    std::string url;  // normalised, without user, password or fragment
    std::string scheme;
    std::string host;
};

bool Split(const std::string& text, SplitUrl& out) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    char* part = nullptr;
    auto get = [&](CURLUPart what, std::string& into, unsigned flags = 0) {
        part = nullptr;
        if (curl_url_get(u, what, &part, flags) != CURLUE_OK || !part) return false;
        into = part;
        curl_free(part);
        return true;
    };
    std::string path, query, port;
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK && get(CURLUPART_SCHEME, out.scheme) &&
        get(CURLUPART_HOST, out.host) && get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT)) {
        get(CURLUPART_PATH, path);
        get(CURLUPART_QUERY, query);
        const bool known = out.scheme == "http" || out.scheme == "https";
        if (known && !out.host.empty() && out.host.size() <= kMaxUrlPart &&
            path.size() + (query.empty() ? 0 : query.size() + 1) <= kMaxUrlPart) {
            curl_url_set(u, CURLUPART_USER, nullptr, 0);
            curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
            curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
            ok = get(CURLUPART_URL, out.url);
        }
    }
    curl_url_cleanup(u);
    return ok;
}

// Puts a cookie line into the session's jar through a handle of its own, so that a request which does not
// take part in the session's cookies can still set one.
bool SetSessionCookie(Session* session, const std::string& line) {
    CURL* setter = curl_easy_init();
    if (!setter) return false;
    curl_easy_setopt(setter, CURLOPT_SHARE, session->share);
    const bool set = curl_easy_setopt(setter, CURLOPT_COOKIELIST, line.c_str()) == CURLE_OK;
    curl_easy_cleanup(setter);
    return set;
}

bool AppendHeader(curl_slist*& list, std::string_view name, std::string_view value) {
    if (!ValidHeaderName(name) || !CleanHeaderText(value)) return false;
    std::string line;
    line.reserve(name.size() + value.size() + 2);
    line.append(name).append(": ").append(value);
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
}

// Everything the caller's describing operations give, turned into the easy handle's options.
bool Describe(const SplitUrl& where, DownloadCallback* cb, Session* session, Request* r) {
    r->url = where.url;
    const std::string method = cb->GetMethod();
    if (method.empty() || !ValidHeaderName(method)) return false;
    if (auto post = cb->GetPostData()) {
        r->postData = std::move(*post);
        r->hasPostData = true;
        auto type = cb->GetContentType();
        if (!AppendHeader(r->headers, "Content-Type", type ? *type : std::string("text/html"))) return false;
    }
    if (auto ims = cb->GetIfModifiedSince()) {
        if (!AppendHeader(r->headers, "If-Modified-Since", *ims)) return false;
    }
    r->range = cb->GetRange();
    if (r->range.first != -1 || r->range.last != -1) {
        if (r->range.first < 0 || r->range.first > r->range.last) return false;
        r->rangeAsked = true;
        if (!AppendHeader(r->headers, "Range",
                          "bytes=" + std::to_string(r->range.first) + "-" + std::to_string(r->range.last)))
            return false;
    }
    const bool cookies = !cb->DisableCookies();
    std::string cookieLine;
    const auto [cookieName, cookieData] = cb->GetCookie();
    if (!cookieName.empty()) {
        auto bad = [](const std::string& t) {
            return t.find_first_of(std::string_view("\t\r\n;\0", 5)) != t.npos;
        };
        if (bad(cookieName) || bad(cookieData) || cookieName.find('=') != std::string::npos) return false;
        cookieLine = where.host + "\tFALSE\t/\tFALSE\t0\t" + cookieName + "\t" + cookieData;
    }
    if (auto auth = cb->GetAuthorization(); auth && !auth->empty()) {
        if (!AppendHeader(r->headers, "Authorization", *auth)) return false;
    }
    if (const HeaderMap* extra = cb->GetHeaders()) {
        for (const auto& [name, value] : *extra) {
            if (!AppendHeader(r->headers, name, value)) return false;
        }
    }
    // No 100-continue round trip before a body, and no header the caller did not ask for.
    for (const char* dropped : {"Expect:", "Accept:"}) {
        curl_slist* next = curl_slist_append(r->headers, dropped);
        if (!next) return false;
        r->headers = next;
    }

    int32_t timeout = cb->GetTimeout();
    r->timeoutMs = timeout > 0 ? timeout : 60000;
    const std::string agent = cb->GetUserAgent();
    if (!CleanHeaderText(agent)) return false;

    CURL* e = curl_easy_init();
    if (!e) return false;
    r->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, r);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, ReplyHeaders::kMaxRedirects);
    // Never from https down to plain http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, where.scheme == "https" ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->timeoutMs));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize));
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        if (!g_caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, g_caFile.c_str());
    }
    const std::string proxy =
        session->direct ? std::string() : platform::net::ProxyFor(where.scheme, where.host);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBodyBytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    // The cookie is set for the URL in the session before sending, whether or not this request itself
    // sends cookies.
    if (!cookieLine.empty() && !SetSessionCookie(session, cookieLine)) return false;
    if (cookies) {
        curl_easy_setopt(e, CURLOPT_SHARE, session->share);
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    }
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !r->hasPostData) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (r->hasPostData || method == "POST") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->postData.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->postData.data());
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, r);
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        }
    }
    return true;
}

}  // namespace

void SetCertificateAuthorityFile(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_caFile = path;
}

namespace {

bool StartFailed(uint32_t win32Code) {
    File::SetError(File::ERROR_KIND_GENERAL, win32Code);
    return false;
}

}  // namespace

bool DownloadURLDirect(const std::string& url, DownloadCallback* callback) {
    if (url.empty() || !callback) return StartFailed(platform::win32::kInvalidParameter);
    SplitUrl where;
    if (!Split(url, where)) return StartFailed(kInternetInvalidUrl);
    Session* session = GetSession(callback->UseDirectConnection());
    if (!session) return StartFailed(kInternetInternalError);
    Engine* engine = Engine::Get();
    if (!engine) return StartFailed(kInternetInternalError);
    auto r = std::make_unique<Request>();
    r->callback = callback;
    r->engine = engine;
    if (!Describe(where, callback, session, r.get())) return StartFailed(platform::win32::kInvalidParameter);
    // Asked before sending: a non-blocking caller may be gone as soon as its OnComplete has run.
    const bool blocking = callback->IsBlocking();
    engine->Submit(r.release());
    if (blocking) callback->Wait();
    return true;
}

// ---- HttpPostCallback ---------------------------------------------------------------------------

HttpPostCallback::HttpPostCallback(std::string body) : m_body(std::move(body)) {
    m_reply.reserve(4096);
}

HttpPostCallback::~HttpPostCallback() = default;

void HttpPostCallback::OnStatusCode(int32_t status) {
    m_statusCode = status;
}

void HttpPostCallback::Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_completed.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
}

bool HttpPostCallback::OnData(const char* data, size_t length) {
    m_reply.append(data, length);
    m_bytesReceived += static_cast<int32_t>(length);
    return true;
}

void HttpPostCallback::OnComplete(DownloadResult result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_signalled = true;
    m_completed.notify_all();
}

void HttpPostCallback::ClearReply() {
    m_reply.clear();
    m_bytesReceived = 0;
}

}  // namespace Veltrane::URL
