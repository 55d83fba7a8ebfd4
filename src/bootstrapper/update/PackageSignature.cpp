/*
 * Checks a package held in memory against a detached Ed25519 signature. The key text is first
 * turned into an OpenSSL key, from PEM or from base64 of the raw bytes, and a null key stands for
 * text that could not be used. The one-shot verify call then decides, and a failure at any step
 * gives the same answer as a wrong signature: false.
 */
#include "bootstrapper/update/PackageSignature.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <vector>

namespace Bootstrapper {

namespace {

using KeyPointer = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

KeyPointer ReadKey(const std::string& text) {
    if (text.find("-----BEGIN") != std::string::npos) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(
            BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
        if (!bio) return {nullptr, &EVP_PKEY_free};
        KeyPointer key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
        if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) key.reset();
        return key;
    }
    std::string compact;
    for (const char c : text) {
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') compact.push_back(c);
    }
    // 32 bytes make 44 base64 characters with one "=" at the end.
    if (compact.size() != 44) return {nullptr, &EVP_PKEY_free};
    unsigned char raw[33];
    // EVP_DecodeBlock counts padding as a zero byte, hence 33 and not 32; the 33rd byte is left
    // out below.
    if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(compact.data()), 44) != 33 ||
        compact[43] != '=' || compact[42] == '=') {
        return {nullptr, &EVP_PKEY_free};
    }
    return KeyPointer(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32), &EVP_PKEY_free);
}

}  // namespace

bool VerifyPackageSignature(const std::string& data, const std::string& signature,
                            const std::string& publicKey) {
    if (signature.size() != 64 || publicKey.empty()) return false;
    const KeyPointer key = ReadKey(publicKey);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                            data.size()) == 1;
}

}  // namespace Bootstrapper
