// The transfer side of HTTP requests, shared by the request forming (URL.cpp) and the transfer engine
// (URLTransfer.cpp): one request's record, the sessions, and the engine whose thread drives every transfer.
// Private to url/.
#pragma once

#include <curl/curl.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/thread/Thread.h"
#include "foundation/time/Time.h"
#include "foundation/url/URL.h"
#include "foundation/url/URLReplyHeaders.h"

namespace Veltrane::URL::detail {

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

inline int64_t NowMs() {
    return static_cast<int64_t>(Veltrane::Time::GetMilliseconds());
}

// The request's result for a transport error number, and for a reply status.
uint32_t TransportErrorFor(CURLcode code);
DownloadResult ResultForTransportError(uint32_t error);
DownloadResult ResultForStatus(long status);

// Whether libcurl was set up for the process.
bool CurlReady();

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
    bool cancelledByCaller = false;  // ended before its reply's head because the caller gave it up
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

    ~Request() {
        if (easy) curl_easy_cleanup(easy);
        if (headers) curl_slist_free_all(headers);
    }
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
        // A caller that cancels before the reply's head is not kept waiting for a server that never answers
        // (once the body is being read, its reader sees the cancel).
        std::vector<Request*> cancelled;
        for (Request* r : m_active) {
            if (!r->readerQueued && r->callback->IsCancelledByCaller()) cancelled.push_back(r);
        }
        for (Request* r : cancelled) {
            r->cancelledByCaller = true;
            TransferEnded(r, CURLE_ABORTED_BY_CALLBACK);
        }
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

// libcurl's header and body callbacks of a request (user data: the Request).
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);
size_t OnBodyBytes(char* data, size_t size, size_t count, void* user);
// libcurl's progress callback of a request with a body (user data: the Request).
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent);

}  // namespace Veltrane::URL::detail
