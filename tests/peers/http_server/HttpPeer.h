// Test helper: starts the stand-in HTTP(S) server on 127.0.0.1, reads its ports and request log, stops it.
#pragma once

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

class HttpPeer {
public:
    struct Request {
        std::string method;
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
        long long bodyLength = 0;

        // The first header of that name (case ignored), or "" and found=false.
        std::string Header(const std::string& name, bool* found = nullptr) const {
            for (const auto& [n, v] : headers) {
                if (EqualNoCase(n, name)) {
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
    };

    // tlsDir: a folder for the test authority; empty = plain HTTP only. script: the server's path; empty
    // = the copy in the build tree named by VELTRANE_TEST_BINARY_DIR.
    explicit HttpPeer(const std::string& tlsDir = {}, std::string script = {}) {
        if (script.empty()) {
            const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
            if (!bin) throw std::runtime_error("VELTRANE_TEST_BINARY_DIR is not set");
            script = std::string(bin) + "/tests/peers/http_server/http_server.py";
        }
        std::string cmd = "exec python3 '" + script + "'";
        if (!tlsDir.empty()) cmd += " --tls-dir '" + tlsDir + "'";
        m_pipe = ::popen(cmd.c_str(), "r");
        if (!m_pipe) throw std::runtime_error("cannot start the stand-in server");
        char line[4096];
        while (std::fgets(line, sizeof line, m_pipe)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text.rfind("PORT ", 0) == 0) m_port = std::stoi(text.substr(5));
            if (text.rfind("TLS_PORT ", 0) == 0) m_tlsPort = std::stoi(text.substr(9));
            if (text.rfind("CA ", 0) == 0) m_caFile = text.substr(3);
            if (text == "READY") break;
        }
        if (m_port == 0) {
            ::pclose(m_pipe);
            throw std::runtime_error("the stand-in server did not start");
        }
    }
    ~HttpPeer() {
        Control("/__quit");
        ::pclose(m_pipe);
    }
    HttpPeer(const HttpPeer&) = delete;
    HttpPeer& operator=(const HttpPeer&) = delete;

    int port() const { return m_port; }
    int tlsPort() const { return m_tlsPort; }
    const std::string& caFile() const { return m_caFile; }
    std::string Base() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    std::string Url(const std::string& path) const { return Base() + path; }
    std::string TlsUrl(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_tlsPort) + path;
    }

    // Requests seen so far, not counting the helper's own.
    std::vector<Request> Log(bool clear = false) {
        std::string text = Control(clear ? "/__log?clear=1" : "/__log");
        std::vector<Request> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            if (line.rfind("REQ ", 0) == 0) {
                Request r;
                size_t sp = line.find(' ', 4);
                r.method = line.substr(4, sp - 4);
                r.target = line.substr(sp + 1);
                out.push_back(r);
            } else if (line.rfind("H ", 0) == 0 && !out.empty()) {
                size_t colon = line.find(": ", 2);
                out.back().headers.emplace_back(line.substr(2, colon - 2), line.substr(colon + 2));
            } else if (line.rfind("B ", 0) == 0 && !out.empty()) {
                out.back().bodyLength = std::stoll(line.substr(2));
            }
        }
        std::vector<Request> own;
        for (auto& r : out) {
            if (r.target.rfind("/__", 0) != 0) own.push_back(std::move(r));
        }
        return own;
    }

    // The pattern byte the server sends at offset i.
    static unsigned char PatternByte(long long i) { return static_cast<unsigned char>((i * 7 + 3) % 251); }

private:
    static bool EqualNoCase(const std::string& a, const std::string& b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        }
        return true;
    }
    static size_t Append(char* data, size_t size, size_t count, void* user) {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    std::string Control(const std::string& path) {
        std::string body;
        CURL* curl = curl_easy_init();
        if (!curl) return body;
        std::string url = Url(path);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpPeer::Append);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return body;
    }

    FILE* m_pipe = nullptr;
    int m_port = 0;
    int m_tlsPort = 0;
    std::string m_caFile;
};

}  // namespace testing_support
