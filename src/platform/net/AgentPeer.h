// Facts about a local peer: which process listens on a loopback TCP port, who runs it and from where, and
// whether a file is safe from other users.
#pragma once

#include <cstdint>
#include <string>

namespace platform::peer {

// The process holding a listening TCP socket on 127.0.0.1 (or any address) at the port. False when none of
// the processes we may inspect holds it.
bool FindLoopbackListener(uint16_t port, int32_t& processId);

// The real user id and executable path of a running process.
bool DescribeProcess(int32_t processId, uint32_t& userId, std::string& executablePath);

// True when we or root own the user id.
bool IsOwnOrRootUser(uint32_t userId);

// True when the file (not followed through a link) and its folder belong to us or root and nobody else may
// write to either.
bool IsPrivatelyOwned(const std::string& path);

}  // namespace platform::peer
