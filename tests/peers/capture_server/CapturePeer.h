// Test helper: starts the stand-in collection service on 127.0.0.1, reads what it captured, stops it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testing_support {

class CapturePeer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;

        // Every value of a header of that name (case ignored).
        std::vector<std::string> Values(const std::string& name) const {
            std::vector<std::string> out;
            for (const auto& [n, v] : headers) {
                if (Lower(n) == Lower(name)) out.push_back(v);
            }
            return out;
        }
    };

    CapturePeer() {
        const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
        if (!bin) throw std::runtime_error("VELTRANE_TEST_BINARY_DIR is not set");
        std::string cmd =
            "exec python3 '" + std::string(bin) + "/tests/peers/capture_server/capture_server.py'";
        m_pipe = ::popen(cmd.c_str(), "r");
        if (!m_pipe) throw std::runtime_error("cannot start the stand-in collection service");
        char line[512];
        while (std::fgets(line, sizeof line, m_pipe)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text.rfind("PORT ", 0) == 0) m_port = std::stoi(text.substr(5));
            if (text == "READY") break;
        }
        if (m_port == 0) {
            ::pclose(m_pipe);
            throw std::runtime_error("the stand-in collection service did not start");
        }
    }
    ~CapturePeer() {
        Control("/__quit");
        ::pclose(m_pipe);
    }
    CapturePeer(const CapturePeer&) = delete;
    CapturePeer& operator=(const CapturePeer&) = delete;

    uint16_t Port() const { return static_cast<uint16_t>(m_port); }
    void SetStatus(int status) { Control("/__mode?status=" + std::to_string(status)); }
    void SetStall(bool stall) { Control(std::string("/__mode?stall=") + (stall ? "1" : "0")); }
    void SetRedirect(bool redirect) { Control(std::string("/__mode?redirect=") + (redirect ? "1" : "0")); }

    std::vector<Request> Captured() {
        std::vector<Request> out;
        const std::string text = Control("/__log");
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind("REQ ", 0) == 0) {
                Request r;
                size_t space = line.find(' ', 4);
                r.method = line.substr(4, space - 4);
                r.path = line.substr(space + 1);
                out.push_back(std::move(r));
            } else if (line.rfind("H ", 0) == 0 && !out.empty()) {
                size_t colon = line.find(": ", 2);
                out.back().headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
            } else if (line.rfind("B ", 0) == 0 && !out.empty()) {
                const std::string hex = line.substr(2);
                for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                    out.back().body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
                }
            }
        }
        return out;
    }

    // Waits until `count` requests were captured; fails after the deadline with what was seen.
    std::vector<Request> WaitFor(size_t count, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            std::vector<Request> seen = Captured();
            if (seen.size() >= count) return seen;
            if (std::chrono::steady_clock::now() >= until) {
                throw std::runtime_error("the collection service saw " + std::to_string(seen.size()) +
                                         " requests, not " + std::to_string(count));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    static std::string Lower(std::string text) {
        for (char& c : text) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return text;
    }
    static size_t Append(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    std::string Control(const std::string& path) {
        std::string body;
        CURL* curl = curl_easy_init();
        if (!curl) return body;
        const std::string url = "http://127.0.0.1:" + std::to_string(m_port) + path;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CapturePeer::Append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return body;
    }

    FILE* m_pipe = nullptr;
    int m_port = 0;
};

}  // namespace testing_support
