// Detached Ed25519 signatures of downloaded packages.
#pragma once

#include <string>

namespace Bootstrapper {

// Whether `signature` (64 bytes) is the Ed25519 signature of `data` under `publicKey`: base64 of the
// 32 raw key bytes, or a PEM public key. An empty or unreadable key refuses every package.
bool VerifyPackageSignature(const std::string& data, const std::string& signature,
                            const std::string& publicKey);

}  // namespace Bootstrapper
