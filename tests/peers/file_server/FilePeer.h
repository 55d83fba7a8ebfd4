// Test helper: starts the stand-in file server over a root folder on 127.0.0.1, reads its request log, and
// stops it (also abruptly, to play a server that goes away).
#pragma once

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class FilePeer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string Header(const std::string& name) const {
            for (const auto& [n, v] : headers) {
                if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
            }
            return {};
        }
    };

    explicit FilePeer(const std::string& root) {
        const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
        if (!bin) throw std::runtime_error("VELTRANE_TEST_BINARY_DIR is not set");
        const std::string script = std::string(bin) + "/tests/peers/file_server/file_server.py";
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string python = "python3";
        std::vector<char*> argv = {python.data(), const_cast<char*>(script.c_str()),
                                   const_cast<char*>(root.c_str()), nullptr};
        const int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start the stand-in file server");
        }
        m_out = ::fdopen(fds[0], "r");
        char line[256];
        while (m_out && std::fgets(line, sizeof line, m_out)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text.rfind("PORT ", 0) == 0) m_port = std::stoi(text.substr(5));
            if (text == "READY") break;
        }
        if (m_port == 0) {
            Kill();
            throw std::runtime_error("the stand-in file server did not start");
        }
    }
    ~FilePeer() { Kill(); }
    FilePeer(const FilePeer&) = delete;
    FilePeer& operator=(const FilePeer&) = delete;

    int port() const { return m_port; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string Url(const std::string& path) const { return Base() + path; }

    // The server goes away at once, mid-transfer or not.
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

    std::vector<Request> Log(bool clear = false) {
        const std::string text = Control(clear ? "/__log?clear=1" : "/__log");
        std::vector<Request> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind("REQ ", 0) == 0) {
                Request r;
                const size_t sp = line.find(' ', 4);
                r.method = line.substr(4, sp - 4);
                r.target = line.substr(sp + 1);
                out.push_back(r);
            } else if (line.rfind("H ", 0) == 0 && !out.empty()) {
                const size_t colon = line.find(": ", 2);
                if (colon != std::string::npos)
                    out.back().headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
            }
        }
        return out;
    }

private:
    static size_t Append(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    std::string Control(const std::string& path) {
        std::string body;
        CURL* curl = curl_easy_init();
        if (!curl) return body;
        const std::string url = Url(path);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &FilePeer::Append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return body;
    }

    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    int m_port = 0;
};

}  // namespace testing_support
