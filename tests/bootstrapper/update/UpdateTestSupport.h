// Fixtures of the update tests: packages built with the archive builder, signing keys, a controller and
// report recorder, and snapshots of folder trees.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "bootstrapper/update/UpdateReports.h"
#include "bootstrapper/worker/ports/ControllerPort.h"

namespace update_test {

namespace Build = Veltrane::Tessary::Build;

// Supplies what the update tests share: archives built in memory, files written and read whole,
// Ed25519 signatures, and recorders for the controller and report ports. A test builds a package,
// signs its bytes with a SigningKey and gives the handler the public half as text. The recorders
// guard their lists with a mutex and hand out copies, so a test can look at them while other
// threads still add entries. Reports are flattened to short strings, which lets tests compare them
// directly.
inline std::vector<uint8_t> Bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

// An archive of (name, content) pairs, names with "\" separators; every entry has its stored MD5.
inline std::vector<uint8_t> BuildPackage(const std::vector<std::pair<std::string, std::string>>& files,
                                         bool withMd5 = true) {
    Build::ArchivePlan plan;
    // Without this flag the archive still opens and can be signed, but the handler cannot verify
    // the extracted files. The retry tests rely on that.
    plan.attributesFlags = withMd5 ? 4u : 0u;
    for (const auto& [name, content] : files) {
        Build::FilePlan file;
        file.name = name;
        file.data = Bytes(content);
        plan.files.push_back(std::move(file));
    }
    return Build::BuildArchive(plan);
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
    // Parent folders are created first, so tests can write into product folders that do not exist
    // yet.
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the bytes can be read back
    // as soon as the function returns. Older content is cut off, not overlaid.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline void WriteBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    WriteBytes(path, std::string(bytes.begin(), bytes.end()));
}

// A file that cannot be opened reads as an empty string, so comparing with expected content also
// fails when the file is not there.
inline std::string ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file (path -> content) and folder (path -> "/") below a root, relative paths.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    // The root must exist, or the iterator throws. Entries arrive in no fixed order, and the map
    // sorts them for the comparison.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string relative = entry.path().lexically_relative(root).string();
        out[relative] = entry.is_directory() ? "/" : ReadBytes(entry.path());
    }
    return out;
}

// An Ed25519 key pair made for one test.
class SigningKey {
public:
    SigningKey() {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        // Generation needs an initialized context. If a step fails, the key stays null.
        if (context != nullptr && EVP_PKEY_keygen_init(context) == 1) (void)EVP_PKEY_keygen(context, &m_key);
        EVP_PKEY_CTX_free(context);
    }
    ~SigningKey() { EVP_PKEY_free(m_key); }
    // The destructor frees the key, so a copy would free the same key twice.
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    // Base64 of the 32 raw public key bytes.
    std::string PublicBase64() const {
        unsigned char raw[32];
        size_t length = sizeof raw;
        if (EVP_PKEY_get_raw_public_key(m_key, raw, &length) != 1) return {};
        unsigned char text[64] = {};
        // 32 bytes make 11 groups of up to 3 bytes, hence 44 characters and a closing zero, which
        // fit in the 64 byte buffer. The count returned leaves out the zero.
        const int n = EVP_EncodeBlock(text, raw, 32);
        return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(n));
    }
    std::string Sign(const std::string& data) const {
        // An Ed25519 signature is always 64 bytes long, so the buffer can be sized in advance.
        std::string signature(64, '\0');
        size_t length = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        // No digest is named because Ed25519 does its own hashing and takes the message in one
        // call. On failure the result is empty, which the fake streaming treats as unsigned.
        const bool ok = EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key) == 1 &&
                        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        EVP_MD_CTX_free(context);
        return ok ? signature : std::string();
    }
    std::string Sign(const std::vector<uint8_t>& data) const {
        return Sign(std::string(data.begin(), data.end()));
    }

private:
    EVP_PKEY* m_key = nullptr;
};

class FakeController : public Bootstrapper::ControllerPort {
public:
    bool IsQuitRequested() const override { return m_quit.load(); }
    void SetProgress(int32_t zone, double fraction) override {
        std::lock_guard<std::mutex> lock(m_lock);
        m_progress.emplace_back(zone, fraction);
        // The callback runs with the lock held. It may call Quit, which touches only the atomic
        // flag, but calling Progress from it would lock the same mutex again.
        if (m_onProgress) m_onProgress(fraction);
    }
    void PostError(const std::string&, const std::string&, bool) override {}
    void SetWorkerDone() override {}
    void SetKeepHidden() override {}

    void Quit() { m_quit = true; }
    std::vector<std::pair<int32_t, double>> Progress() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_progress;
    }
    std::function<void(double)> m_onProgress;

private:
    std::atomic<bool> m_quit{false};
    std::mutex m_lock;
    std::vector<std::pair<int32_t, double>> m_progress;
};

class RecordingReports : public Bootstrapper::UpdateReports {
public:
    struct Report {
        std::string kind;  // "error", "code" or "install"
        std::string message;
        std::string context;
    };
    void ReportError(int32_t type, const std::string& message, const std::string& context) override {
        // Type and message become one string, so type 2 with "Open Archive Failure" is found as "2
        // Open Archive Failure".
        Add({"error", std::to_string(type) + " " + message, context});
    }
    void ReportErrorCode(int32_t code, const std::string& context) override {
        Add({"code", std::to_string(code), context});
    }
    void ReportInstall(const std::string& step, int32_t retail, int32_t beta) override {
        // The two installed builds are kept as one text, for instance "4700/-1".
        Add({"install", step, std::to_string(retail) + "/" + std::to_string(beta)});
    }
    std::vector<Report> All() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reports;
    }
    int Count(const std::string& message) {
        int n = 0;
        // Works on the copy from All, so the lock is not held during the loop. The message must
        // match in full, and the kind is not looked at.
        for (const auto& report : All()) n += report.message == message ? 1 : 0;
        return n;
    }

private:
    void Add(Report report) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_reports.push_back(std::move(report));
    }
    std::mutex m_lock;
    std::vector<Report> m_reports;
};

}  // namespace update_test
