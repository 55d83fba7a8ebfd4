// Test helper: the stand-in patch service on 127.0.0.1, its port and public key.
#pragma once

#include <string>
#include <vector>

#include "support/PeerProcess.h"

namespace testing_support {

class PatchServicePeer {
public:
    // Arguments as on the service's command line ("--setup", path, "--fault", "slow", ...).
    explicit PatchServicePeer(const std::vector<std::string>& arguments)
        : m_process("the stand-in patch service", BuildTreePath("tests/peers/patch_service/patch_service.py"),
                    arguments) {}

    int port() const { return m_process.Port(); }
    // Base64 of the service's Ed25519 public key.
    std::string key() const { return m_process.Ready("KEY"); }
    std::string Url(const std::string& path) const { return m_process.Url(path); }
    std::string PatchUrl() const { return Url("/patch"); }

private:
    PeerProcess m_process;
};

}  // namespace testing_support
