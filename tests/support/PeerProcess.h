// Test helper: one stand-in peer as a child process. Starts its script with python3, its standard output on
// a pipe; reads the "NAME value" lines it prints up to "READY"; sends control requests to its port; stops
// it by asking it to quit, waiting up to a deadline for it to leave, then killing it. Also the request log
// the peers answer on "/__log".
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace testing_support {

// The copy of a test file in the build tree, e.g. "tests/peers/file_server/file_server.py".
inline std::string BuildTreePath(const std::string& relative) {
    const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
    if (!bin) throw std::runtime_error("VELTRANE_TEST_BINARY_DIR is not set");
    return std::string(bin) + "/" + relative;
}

class PeerProcess {
public:
    // `what` names the peer in errors ("the stand-in file server"). Throws when it cannot start, or when it
    // ends or says "READY" without having printed a "PORT" line.
    PeerProcess(std::string what, const std::string& script, const std::vector<std::string>& arguments = {})
        : m_what(std::move(what)) {
        std::vector<std::string> words = {"python3", script};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("cannot make a pipe for " + m_what);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            m_pid = -1;
            throw std::runtime_error("cannot start " + m_what);
        }
        m_out = ::fdopen(fds[0], "r");
        ReadReadyLines();
        if (Port() == 0) {
            Kill();
            throw std::runtime_error(m_what + " did not start");
        }
    }
    ~PeerProcess() { Stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // The value of the "NAME value" line printed before "READY"; "" when there was none.
    std::string Ready(const std::string& name) const {
        const auto found = m_ready.find(name);
        return found == m_ready.end() ? std::string() : found->second;
    }
    int Port() const {
        const std::string port = Ready("PORT");
        return port.empty() ? 0 : std::stoi(port);
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(Port()) + path;
    }

    // A GET of `path` on the peer's port: the body, or "" and answered=false when no answer came.
    std::string Control(const std::string& path, bool* answered = nullptr, long timeoutMs = 10000) const {
        std::string body;
        if (answered) *answered = false;
        CURL* curl = curl_easy_init();
        if (!curl) return body;
        const std::string url = Url(path);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMs);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &PeerProcess::Append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        const CURLcode code = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (answered) *answered = code == CURLE_OK;
        return body;
    }

    // Asks the peer to quit ("/__quit"), gives it `deadline` to leave, then kills it. A peer that does not
    // answer the request is killed at once.
    void Stop(std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
        if (m_pid > 0 && Port() != 0) {
            bool answered = false;
            Control("/__quit", &answered, 2000);
            if (answered) WaitForExit(deadline);
        }
        Kill();
    }

    // Ends the peer at once, mid-transfer or not (a server that goes away).
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_out) {
            std::fclose(m_out);
            m_out = nullptr;
        }
    }

private:
    void ReadReadyLines() {
        char line[4096];
        while (m_out && std::fgets(line, sizeof line, m_out)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text == "READY") return;
            const size_t space = text.find(' ');
            if (space != std::string::npos) m_ready.emplace(text.substr(0, space), text.substr(space + 1));
        }
    }
    void WaitForExit(std::chrono::milliseconds deadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    static size_t Append(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }

    std::string m_what;
    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    std::map<std::string, std::string> m_ready;
};

// One request of a peer's log.
struct PeerRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;

    // The first header of that name (case ignored), or "" and found=false.
    std::string Header(const std::string& name, bool* found = nullptr) const {
        for (const auto& [n, v] : headers) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) {
                if (found) *found = true;
                return v;
            }
        }
        if (found) *found = false;
        return {};
    }
    bool Has(const std::string& name) const {
        bool found = false;
        Header(name, &found);
        return found;
    }
    // Every value of a header of that name (case ignored).
    std::vector<std::string> Values(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) {
            if (strcasecmp(n.c_str(), name.c_str()) == 0) out.push_back(v);
        }
        return out;
    }
};

// Parses the "/__log" text of a peer: "REQ method target" opens a request, "H name: value" adds a header to
// it, and `body` gets the text of each "B text" line with the request it belongs to.
template <class Request, class Body>
std::vector<Request> ParseRequestLog(const std::string& text, Body&& body) {
    std::vector<Request> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("REQ ", 0) == 0) {
            Request r;
            const size_t space = line.find(' ', 4);
            r.method = line.substr(4, space - 4);
            r.target = space == std::string::npos ? std::string() : line.substr(space + 1);
            out.push_back(std::move(r));
        } else if (line.rfind("H ", 0) == 0 && !out.empty()) {
            const size_t colon = line.find(": ", 2);
            if (colon != std::string::npos)
                out.back().headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
        } else if (line.rfind("B ", 0) == 0 && !out.empty()) {
            body(out.back(), line.substr(2));
        }
    }
    return out;
}

}  // namespace testing_support
