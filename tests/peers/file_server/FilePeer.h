// Test helper: the stand-in file server over a root folder on 127.0.0.1 and its request log; it can also be
// stopped abruptly, to play a server that goes away.
#pragma once

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testing_support {

class FilePeer {
public:
    using Request = PeerRequest;

    explicit FilePeer(const std::string& root)
        : m_process("the stand-in file server", BuildTreePath("tests/peers/file_server/file_server.py"),
                    {root}) {}

    int port() const { return m_process.Port(); }
    std::string Base() const { return m_process.Url(""); }
    std::string Url(const std::string& path) const { return m_process.Url(path); }

    // The server goes away at once, mid-transfer or not.
    void Kill() { m_process.Kill(); }

    std::vector<Request> Log(bool clear = false) {
        return ParseRequestLog<Request>(m_process.Control(clear ? "/__log?clear=1" : "/__log"),
                                        [](Request&, const std::string&) {});
    }

private:
    PeerProcess m_process;
};

}  // namespace testing_support
