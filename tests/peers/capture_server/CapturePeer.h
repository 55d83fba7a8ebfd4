// Test helper: the stand-in collection service on 127.0.0.1 and what it captured.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/PeerProcess.h"

namespace testing_support {

class CapturePeer {
public:
    struct Request : PeerRequest {
        std::string body;
    };

    CapturePeer()
        : m_process("the stand-in collection service",
                    BuildTreePath("tests/peers/capture_server/capture_server.py")) {}

    uint16_t Port() const { return static_cast<uint16_t>(m_process.Port()); }
    void SetStatus(int status) { m_process.Control("/__mode?status=" + std::to_string(status)); }
    void SetStall(bool stall) { m_process.Control(std::string("/__mode?stall=") + (stall ? "1" : "0")); }
    void SetRedirect(bool redirect) {
        m_process.Control(std::string("/__mode?redirect=") + (redirect ? "1" : "0"));
    }

    std::vector<Request> Captured() {
        return ParseRequestLog<Request>(m_process.Control("/__log"), [](Request& r, const std::string& hex) {
            // Two hex digits make one byte, so "7b7d" becomes "{}". An odd last digit is dropped,
            // and a pair such as "zz" makes stoi throw.
            for (size_t i = 0; i + 1 < hex.size(); i += 2) {
                r.body.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            }
        });
    }

    // Waits until `count` requests were captured; fails after the deadline with what was seen.
    std::vector<Request> WaitFor(size_t count, std::chrono::seconds deadline = std::chrono::seconds(20)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            // The log is read before the clock is checked, so even a zero deadline gets one look.
            // More than count requests also end the wait.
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
    PeerProcess m_process;
};

}  // namespace testing_support
