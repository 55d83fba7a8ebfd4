// Test helper: the stand-in HTTP(S) server on 127.0.0.1, its ports and request log.
#pragma once

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testing_support {

class HttpPeer {
public:
    struct Request : PeerRequest {
        long long bodyLength = 0;
    };

    // tlsDir: a folder for the test authority; empty = plain HTTP only.
    explicit HttpPeer(const std::string& tlsDir = {})
        : m_process(
              "the stand-in server", BuildTreePath("tests/peers/http_server/http_server.py"),
              tlsDir.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--tls-dir", tlsDir}) {
        const std::string tlsPort = m_process.Ready("TLS_PORT");
        m_tlsPort = tlsPort.empty() ? 0 : std::stoi(tlsPort);
        m_caFile = m_process.Ready("CA");
    }

    int port() const { return m_process.Port(); }
    int tlsPort() const { return m_tlsPort; }
    const std::string& caFile() const { return m_caFile; }
    std::string Base() const { return m_process.Url(""); }
    std::string Url(const std::string& path) const { return m_process.Url(path); }
    std::string TlsUrl(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(m_tlsPort) + path;
    }

    // Requests seen so far, not counting the helper's own.
    std::vector<Request> Log(bool clear = false) {
        std::vector<Request> all = ParseRequestLog<Request>(
            m_process.Control(clear ? "/__log?clear=1" : "/__log"),
            [](Request& r, const std::string& text) { r.bodyLength = std::stoll(text); });
        std::vector<Request> own;
        for (auto& r : all) {
            if (r.target.rfind("/__", 0) != 0) own.push_back(std::move(r));
        }
        return own;
    }

    // The pattern byte the server sends at offset i.
    static unsigned char PatternByte(long long i) { return static_cast<unsigned char>((i * 7 + 3) % 251); }

private:
    PeerProcess m_process;
    int m_tlsPort = 0;
    std::string m_caFile;
};

}  // namespace testing_support
