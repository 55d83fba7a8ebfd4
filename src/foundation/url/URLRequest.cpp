// The calls of URL.h: forming each request from its callback (URL, headers, range, session), the public
// calls and the POST callback. The transfers themselves run in URLTransfer.cpp.
#include "foundation/url/URL.h"

#include "foundation/url/URLTransfer.h"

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
#include "platform/error/Win32Error.h"
#include "platform/net/Net.h"

namespace Veltrane::URL {

// Turns a URL and a callback into a libcurl transfer and hands it to the engine. DownloadURLDirect
// splits the URL, picks one of two process-wide sessions, lets Describe query the callback and
// fill the Request, then submits it; a failure before that point sets an error and returns false.
// Requests share a session's cookie jar and the certificate file setting. The default method
// follows from the callback's other answers, and the POST callback collects a reply and lets a
// thread wait for it.
std::string DownloadCallback::GetMethod() {
    if (GetPostData()) return "POST";
    return WantsContent() ? "GET" : "HEAD";
}

using namespace detail;

namespace {

bool CleanHeaderText(std::string_view text) {
    // The explicit length 3 keeps the NUL in the search set. A CR or LF in a value would end the
    // header line early and start another one.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        // Refuses controls, the space, DEL, bytes above ASCII and the colon that ends a name.
        // Describe puts the request method through the same test.
        if (u <= 32 || u >= 127 || c == ':') return false;
    }
    return true;
}

// ---- sessions and settings ----------------------------------------------------------------------

std::mutex g_settingsMutex;
std::string g_caFile;

// One session for direct requests and one for proxied ones, each with its own cookie jar, made on
// first use. The static mutex keeps two first requests from creating the same slot twice.
Session* GetSession(bool direct) {
    static std::mutex mutex;
    static Session* sessions[2] = {nullptr, nullptr};
    if (!CurlReady()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex);
    Session*& slot = sessions[direct ? 1 : 0];
    if (!slot) {
        auto s = std::make_unique<Session>();
        s->direct = direct;
        s->share = curl_share_init();
        if (!s->share) return nullptr;  // not kept; the next request tries again
        // Easy handles on different threads may use the share at once, and libcurl leaves the
        // locking to these callbacks. They get the Session through the user data pointer, so it
        // has to outlive each handle that uses the share.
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

// Takes absolute http and https URLs only; text without a scheme fails, because libcurl is not
// told to guess one. out may be partly filled when the answer is false.
bool Split(const std::string& text, SplitUrl& out) {
    CURLU* u = curl_url();
    if (!u) return false;
    bool ok = false;
    char* part = nullptr;
    auto get = [&](CURLUPart what, std::string& into, unsigned flags = 0) {
        part = nullptr;
        if (curl_url_get(u, what, &part, flags) != CURLUE_OK || !part) return false;
        // The part belongs to libcurl's allocator, so it is copied and then given back with
        // curl_free.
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
        // The limit applies to the host and, separately, to path plus query, where the extra 1 is
        // the "?": a path of 10 and a query of 5 count as 16.
        if (known && !out.host.empty() && out.host.size() <= kMaxUrlPart &&
            path.size() + (query.empty() ? 0 : query.size() + 1) <= kMaxUrlPart) {
            // These parts must go before the URL is read back, since out.url is what is sent to
            // libcurl.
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
    // The share has to be attached before the cookie is set; otherwise the line would land in this
    // handle's private jar and vanish with it.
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
    // On failure curl_slist_append returns null and leaves the old list intact, so list is
    // replaced only on success and its nodes stay reachable for freeing.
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
    // -1 for both ends means no range. 0 and 499 give "bytes=0-499"; an open end such as 500 and
    // -1 is refused, because first is then greater than last.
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
            // The cookie travels as a tab-separated line, so a tab or line end inside it would
            // shift the fields, and a semicolon would end the value in a Cookie header.
            return t.find_first_of(std::string_view("\t\r\n;\0", 5)) != t.npos;
        };
        if (bad(cookieName) || bad(cookieData) || cookieName.find('=') != std::string::npos) return false;
        // Netscape cookie file fields: host, no subdomains, path "/", not limited to https, expiry
        // 0 for a session cookie, then name and value.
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
        // A name with a bare colon tells libcurl to leave its own header out. AppendHeader always
        // writes a space after the colon, so it is not used here.
        curl_slist* next = curl_slist_append(r->headers, dropped);
        if (!next) return false;
        r->headers = next;
    }

    int32_t timeout = cb->GetTimeout();
    // Zero and negative timeouts become 60 seconds.
    r->timeoutMs = timeout > 0 ? timeout : 60000;
    const std::string agent = cb->GetUserAgent();
    if (!CleanHeaderText(agent)) return false;

    CURL* e = curl_easy_init();
    if (!e) return false;
    r->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, r);
    // Keeps libcurl from using signals for its timeouts, which does not mix with threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    // The same constant steers ReplyHeaders::Feed. If the two differed, Feed would take the wrong
    // response for the final one.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, ReplyHeaders::kMaxRedirects);
    // Never from https down to plain http.
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, where.scheme == "https" ? "https" : "http,https");
    // Bounds the connection phase only; no limit on the whole transfer is set here.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r->timeoutMs));
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize));
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    // libcurl keeps the pointer and does not copy the list, so r->headers must live until the
    // transfer is over.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, r->headers);
    // A proxy's answer to CONNECT would otherwise reach OnHeaderLine like a response of the
    // server.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    {
        std::lock_guard<std::mutex> lock(g_settingsMutex);
        // libcurl copies the string, so the lock is needed only for the length of this call.
        if (!g_caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, g_caFile.c_str());
    }
    const std::string proxy =
        session->direct ? std::string() : platform::net::ProxyFor(where.scheme, where.host);
    // Set even when no proxy applies: an empty value also stops libcurl from taking one from the
    // environment.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBodyBytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    // The cookie is set for the URL in the session before sending, whether or not this request itself
    // sends cookies.
    if (!cookieLine.empty() && !SetSessionCookie(session, cookieLine)) return false;
    if (cookies) {
        // Without the share the request neither sends the session's cookies nor stores new ones
        // there.
        curl_easy_setopt(e, CURLOPT_SHARE, session->share);
        curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    }
    if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !r->hasPostData) {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
        // CUSTOMREQUEST changes only the word on the request line. A method such as PUT gets its
        // body from the POST options below; without post data it is sent with no body.
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (r->hasPostData || method == "POST") {
            // The explicit size lets the body hold NUL bytes and makes a POST without data send a
            // length of 0. POSTFIELDS is not copied, so r->postData must stay unchanged until the
            // transfer ends.
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r->postData.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r->postData.data());
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, r);
            // libcurl calls the progress function only with this switched off.
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
        }
    }
    return true;
}

}  // namespace

void SetCertificateAuthorityFile(const std::string& path) {
    // Takes effect for requests described from now on; handles already set up keep the path they
    // copied.
    std::lock_guard<std::mutex> lock(g_settingsMutex);
    g_caFile = path;
}

namespace {

bool StartFailed(uint32_t win32Code) {
    File::SetError(File::ERROR_KIND_GENERAL, win32Code);
    return false;
}

}  // namespace

// False means that nothing was submitted and the reason is in the file error state. After true,
// the callback must stay alive until its OnComplete.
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
    // Ownership passes to the engine here; the request may already be finished when Submit
    // returns, so r is not used again.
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
    // The predicate covers an OnComplete that ran before the wait began. Clearing the flag
    // afterwards lets the same object wait for a further request.
    m_completed.wait(lock, [this] { return m_signalled; });
    m_signalled = false;
}

bool HttpPostCallback::OnData(const char* data, size_t length) {
    // Data piles up over successive requests on the same object until ClearReply is called.
    m_reply.append(data, length);
    m_bytesReceived += static_cast<int32_t>(length);
    return true;
}

void HttpPostCallback::OnComplete(DownloadResult result) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_result = result;
    m_signalled = true;
    // Notified under the lock, so a waiter cannot return from Wait and destroy this object while
    // the notification is still running.
    m_completed.notify_all();
}

void HttpPostCallback::ClearReply() {
    m_reply.clear();
    m_bytesReceived = 0;
}

}  // namespace Veltrane::URL
