// The update handler: remote versions once per run, the update decisions, and package download and
// extraction with its clean-up on every path.
#include "bootstrapper/update/UpdateHandler.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/system/FileVersion.h"
#include "bootstrapper/update/PackageSignature.h"
#include "bootstrapper/update/Versioner.h"
#include "bootstrapper/worker/ports/ControllerPort.h"
#include "bootstrapper/worker/ports/LocatorPort.h"
#include "bootstrapper/worker/ports/ServicePorts.h"
#include "foundation/log/Log.h"
#include "streaming/api/Streaming.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/Archive.h"
#include "tessary/io/OpenPaths.h"

namespace Bootstrapper {

namespace Tessary = Veltrane::Tessary;
namespace File = Veltrane::File;

namespace {

qmch::log::LogSource& Log() {
    static qmch::log::LogSource source("UpdateHandler", qmch::log::LEVEL_DEBUG);
    return source;
}

constexpr uint64_t kDownloadStep = 16384;
constexpr uint32_t kPackageLookupFlags = 9;
constexpr int32_t kPackageAttempts = 3;
// 16,777,216 bytes, which fits the 32-bit count that ZFileReadFile takes even when the package
// size does not.
constexpr uint32_t kReadPiece = 1u << 24;

// The agent package's code for a setup package's code.
int32_t CodeForZone(int32_t zone, int32_t code) {
    // Other zones keep their code, and so do codes without an agent counterpart, such as those for
    // a full disk or a failed rename.
    if (zone != ZONE_INSTALLAGENT) return code;
    switch (code) {
        case ERROR_SETUP_STREAMING_START:
            return ERROR_AGENT_STREAMING_START;
        case ERROR_SETUP_PACKAGE_OPEN:
            return ERROR_AGENT_PACKAGE_OPEN;
        case ERROR_SETUP_DOWNLOAD:
            return ERROR_AGENT_DOWNLOAD;
        case ERROR_SETUP_PACKAGE_ARCHIVE:
            return ERROR_AGENT_PACKAGE_ARCHIVE;
        case ERROR_SETUP_EXTRACT:
            return ERROR_AGENT_EXTRACT;
        default:
            return code;
    }
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

// Ends an attempt, whatever happened: archive, file, streaming, the package and its signature.
class AttemptEnd {
public:
    AttemptEnd(const StreamingCalls& streaming, std::string packagePath)
        : m_streaming(streaming), m_packagePath(std::move(packagePath)) {}
    // The order matters: the archive was opened from the file, so it is closed first, and both are
    // closed before streaming stops. The package and its signature are deleted last, when nothing
    // here holds them open, so the next attempt starts with a new download.
    ~AttemptEnd() {
        if (archive != 0) (void)Tessary::ZFileCloseArchive(archive);
        if (file != nullptr) (void)Tessary::ZFileCloseFile(file);
        m_streaming.shutdown();
        (void)File::Delete(m_packagePath.c_str());
        (void)File::Delete((m_packagePath + PACKAGE_SIGNATURE_SUFFIX).c_str());
    }
    AttemptEnd(const AttemptEnd&) = delete;
    AttemptEnd& operator=(const AttemptEnd&) = delete;

    // Both are filled in by DownloadAndExtractOnce as it goes; zero and null mean not opened yet,
    // so an early throw closes just what exists.
    Tessary::ArchiveHandle archive = 0;
    Tessary::HZFILERecord* file = nullptr;

private:
    // A reference, so the calls must outlive the attempt; they live in the handler's options.
    const StreamingCalls& m_streaming;
    std::string m_packagePath;
};

// Reads the whole package into memory for the signature check and sets the position back to the
// start afterwards, so that the archive is opened from the beginning of the file.
bool ReadPackage(Tessary::HZFILERecord* file, uint64_t size, std::string& data) {
    data.assign(static_cast<size_t>(size), '\0');
    (void)Tessary::ZFileSetPosition(file, 0);
    for (uint64_t at = 0; at < size;) {
        const auto piece = static_cast<uint32_t>(std::min<uint64_t>(kReadPiece, size - at));
        uint32_t read = 0;
        // A read may return less than asked and the loop goes on from there. A read of zero bytes
        // must fail, or the loop would not end.
        if (!Tessary::ZFileReadFile(file, data.data() + at, piece, &read) || read == 0) return false;
        at += read;
    }
    (void)Tessary::ZFileSetPosition(file, 0);
    return true;
}

bool ReadSignature(const std::string& path, std::string& signature) {
    File::StreamRecord* stream = nullptr;
    if (!File::Open(path.c_str(), File::OPEN_READ | File::OPEN_SHARE_READ | File::OPEN_EXISTING, &stream)) {
        return false;
    }
    char* buffer = nullptr;
    uint64_t size = 0;
    // The stream is closed before the answer is looked at, so a failed read does not leave it
    // open. The length of the signature is checked later, by VerifyPackageSignature.
    const bool read = File::ReadAll(stream, &buffer, &size);
    (void)File::Close(stream);
    if (!read) return false;
    signature.assign(buffer, static_cast<size_t>(size));
    File::FreeBuffer(buffer);
    return true;
}

// Passes the folder and URL questions on to the locator port and adds two things of its own: a
// remembered setup build and the rules for when an agent counts as installed.
class LocatorAdapter final : public UpdateLocator {
public:
    explicit LocatorAdapter(std::shared_ptr<LocatorPort> locator) : m_locator(std::move(locator)) {}
    std::string GetPatchUrl() const override { return m_locator->GetPatchUrl(); }
    std::string GetBaseFolder() const override { return m_locator->GetBaseFolder(); }
    std::string GetSetupProductFolder() const override { return m_locator->GetSetupProductFolder(); }
    std::string GetSetupExecutablePath() const override { return m_locator->GetSetupExecutablePath(); }
    std::string GetAgentFolder() const override { return m_locator->GetAgentFolder(); }
    int32_t GetHighestInstalledBuild(AgentChannel channel) const override {
        // A build of -1 means no agent. It lies below 0, so IsAgentUpdateNeeded answers true for a
        // missing agent even when the remote build is 0.
        if (channel != AgentChannel::Retail) return -1;
        if (!File::IsRegularFile(m_locator->GetAgentExecutablePath().c_str())) return -1;
        return m_locator->GetHighestInstalledBuild();
    }
    std::optional<int32_t> GetCachedSetupBuild() const override { return m_setupBuild; }
    void SetCachedSetupBuild(int32_t build) override { m_setupBuild = build; }

private:
    std::shared_ptr<LocatorPort> m_locator;
    // Optional because 0 is a real cached value: GetInstalledSetupBuild stores it for a version it
    // could not read.
    std::optional<int32_t> m_setupBuild;
};

}  // namespace

std::shared_ptr<UpdateLocator> MakeUpdateLocator(std::shared_ptr<LocatorPort> locator) {
    return std::make_shared<LocatorAdapter>(std::move(locator));
}

// UpdateHandler reaches streaming through this table alone, so replacing its entries is enough to
// run the handler without the library.
StreamingCalls DefaultStreamingCalls() {
    StreamingCalls calls;
    calls.initialize = [](const std::string& manifestUrl, const std::string& folder) {
        return InitializeStreaming(manifestUrl.c_str(), folder.c_str());
    };
    calls.shutdown = [] { ShutdownStreaming(); };
    calls.isLocal = [](File::StreamRecord* stream, uint64_t first, uint64_t count) {
        return IsStreamingDataLocal(stream, first, count);
    };
    calls.request = [](File::StreamRecord* stream, uint64_t first, uint64_t count) {
        return RequestStreamingData(stream, first, count, nullptr, 0);
    };
    return calls;
}

std::string FormatVersion(const VersionNumbers& version) {
    // Four 32-bit numbers of at most 11 characters, three dots and the terminator need 48 bytes,
    // so 64 hold the longest result.
    char text[64];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", version.parts[0], version.parts[1], version.parts[2],
                  version.parts[3]);
    return text;
}

// When the version cannot be read, the numbers keep their initial values; GetInstalledSetupBuild
// asks IsRead before it uses them.
VersionNumbers ParseVersion(const std::string& path) {
    VersionNumbers numbers;
    FileVersion version;
    if (GetFileVersion(path, version)) {
        numbers.parts = {version.major, version.minor, version.build, version.revision};
    }
    return numbers;
}

// The startup port may be null and is tested before use. The reports are chosen from m_options
// because the options parameter has been moved from by then, so m_options must be declared ahead
// of m_reports in the class.
UpdateHandler::UpdateHandler(ControllerPort& controller, std::shared_ptr<UpdateLocator> locator,
                             StartupPort* startup, UpdateHandlerOptions options)
    : m_controller(controller),
      m_locator(std::move(locator)),
      m_startup(startup),
      m_options(std::move(options)),
      m_reports(m_options.reports != nullptr ? *m_options.reports : AnalyticsUpdateReports()) {}

UpdateHandler::~UpdateHandler() = default;

void UpdateHandler::FetchRemoteVersions(const std::string& manifestUrl, int32_t latestVersion) {
    // The first call that succeeds decides for the life of the handler. A caller that knows the
    // version must therefore come before the update checks, whose own calls pass an empty URL and
    // 0.
    if (m_fetched) return;
    m_setupManifestUrl = manifestUrl;
    m_remoteSetupBuild = latestVersion;
    // A version other than 0 is taken as given together with its URL, without a query, and the
    // agent's values stay as they were.
    if (latestVersion == 0) {
        Versioner versioner(m_locator->GetPatchUrl(), m_options.setupProductCode, m_reports,
                            [this] { return m_controller.IsQuitRequested(); });
        versioner.QueryVersions(m_setupManifestUrl, m_remoteSetupBuild, m_agentManifestUrl,
                                m_remoteAgentBuild);
    }
    // Set last, so if the query throws, the next call tries again.
    m_fetched = true;
}

int32_t UpdateHandler::GetInstalledSetupBuild() {
    if (const auto cached = m_locator->GetCachedSetupBuild()) return *cached;
    const VersionNumbers version = ParseVersion(m_locator->GetSetupExecutablePath());
    const int32_t build = version.IsRead() ? version.parts[3] : 0;
    m_locator->SetCachedSetupBuild(build);
    return build;
}

bool UpdateHandler::IsSetupUpdateNeeded() {
    FetchRemoteVersions(std::string(), 0);
    // The higher of the two local builds must be below the remote one; an equal build needs no
    // update.
    return std::max(GetInstalledSetupBuild(), SETUP_OWN_BUILD) < m_remoteSetupBuild;
}

bool UpdateHandler::IsAgentUpdateNeeded() {
    FetchRemoteVersions(std::string(), 0);
    const int32_t installed = m_locator->GetHighestInstalledBuild(AgentChannel::Retail);
    QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG)
        << "Installed Agent is version " << installed << ", remote Agent is version " << m_remoteAgentBuild;
    // A strict comparison, so the same build is not installed again.
    return installed < m_remoteAgentBuild;
}

bool UpdateHandler::ReplaceSetup() {
    const std::string folder = m_locator->GetSetupProductFolder();
    // The streaming folder is the base folder here, while the package is stored and extracted in
    // the product folder; InstallAgent uses one folder for all three.
    return DownloadAndExtract(m_setupManifestUrl, m_locator->GetBaseFolder(), Join(folder, PACKAGE_FILE_NAME),
                              folder, ZONE_REPLACESETUP, false);
}

bool UpdateHandler::InstallAgent(bool verify) {
    // Reported before the download, so the builds are those found before the install.
    // LocatorAdapter answers -1 for the beta channel.
    m_reports.ReportInstall("install-agent", m_locator->GetHighestInstalledBuild(AgentChannel::Retail),
                            m_locator->GetHighestInstalledBuild(AgentChannel::Beta));
    const std::string folder = m_locator->GetAgentFolder();
    if (!DownloadAndExtract(m_agentManifestUrl, folder, Join(folder, PACKAGE_FILE_NAME), folder,
                            ZONE_INSTALLAGENT, verify)) {
        return false;
    }
    // Left out after a quit or a failed verification, since the folder may then not hold a working
    // agent.
    if (m_startup != nullptr) m_startup->ConfigureCrashReporting(folder, SETUP_OWN_BUILD);
    return true;
}

bool UpdateHandler::DownloadAndExtract(const std::string& manifestUrl, const std::string& streamingFolder,
                                       const std::string& packagePath, const std::string& targetFolder,
                                       int32_t zone, bool verify) {
    // Just a failed verification leads to another round: a quit returns false at once and an error
    // leaves as an exception. If verification fails each time, attempt goes 1, 2, 3 and the third
    // round returns false. Without verification the result stays true and the first round is the
    // last.
    for (int32_t attempt = 0;;) {
        bool result = true;
        if (!DownloadAndExtractOnce(manifestUrl, streamingFolder, packagePath, targetFolder, zone, verify,
                                    attempt, result)) {
            return false;
        }
        ++attempt;
        if (attempt == kPackageAttempts) {
            if (!result) {
                QMCH_LOG(Log(), qmch::log::LEVEL_WARNING)
                    << "Agent verification failed. Could not verify that the Agent download/extraction was "
                       "successful.";
            }
            return result;
        }
        if (result) return true;
    }
}

// Returns false when the user quit and true when the attempt ran to its end; the outcome of the
// verification comes back separately in result.
bool UpdateHandler::DownloadAndExtractOnce(const std::string& manifestUrl, const std::string& streamingFolder,
                                           const std::string& packagePath, const std::string& targetFolder,
                                           int32_t zone, bool verify, int32_t attempt, bool& result) {
    // The manifest URL arrives by reference to the handler's own member, so a fetch made here
    // fills it before the test for an empty URL below.
    FetchRemoteVersions(std::string(), 0);
    QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG)
        << "Downloading and extracting archive. mfil=" << manifestUrl << " path=" << streamingFolder;
    (void)File::CreateParentDirectory(packagePath.c_str());
    // An empty manifest URL (no row for the package) is never fetched.
    if (manifestUrl.empty() || !m_options.streaming.initialize(manifestUrl, streamingFolder)) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
            << "Failed to initialize streaming from manifest: " << manifestUrl;
        throw BootstrapperException(CodeForZone(zone, ERROR_SETUP_STREAMING_START));
    }
    // Declared after streaming has started, so its shutdown is paired with a successful start, and
    // ahead of the first step that can fail, so each later way out cleans up.
    AttemptEnd end(m_options.streaming, packagePath);
    if (Tessary::ZFileOpenFileEx(0, packagePath.c_str(), nullptr, kPackageLookupFlags, &end.file, nullptr,
                                 -1) != Tessary::ZFILE_OPENED_FROM_DISK ||
        end.file == nullptr) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
            << "Failed to open file or preallocate space for package: " << packagePath;
        throw BootstrapperException(CodeForZone(zone, ERROR_SETUP_PACKAGE_OPEN));
    }

    const uint64_t size = Tessary::ZFileGetFileSize(*end.file);
    File::StreamRecord* base = Tessary::ZFileGetBaseStream(*end.file);
    uint64_t offset = 0;
    // A package of 40,000 bytes is asked for in steps of 16,384, 16,384 and 7,232, with progress
    // 0.4096, 0.8192 and 1. A size of 0 skips the loop, so the division below does not meet a
    // zero.
    while (!m_controller.IsQuitRequested() && offset < size) {
        const uint64_t step = std::min(kDownloadStep, size - offset);
        // A range that is already local is not requested again but still counts as progress.
        if (m_options.streaming.isLocal(base, offset, step) != 1 &&
            !m_options.streaming.request(base, offset, step)) {
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
                << "Failed to download archive from mfil: " << manifestUrl;
            throw BootstrapperException(CodeForZone(zone, ERROR_SETUP_DOWNLOAD));
        }
        offset += step;
        m_controller.SetProgress(zone, static_cast<double>(offset) / static_cast<double>(size));
    }
    // The loop ends both on a quit and on a full download; this tells the two apart.
    if (m_controller.IsQuitRequested()) return false;

    QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "Extracting from archive: " << packagePath;
    m_controller.SetProgress(zone, 0);
    // Nothing downloaded is opened as an archive before its signature is checked.
    std::string data;
    std::string signature;
    // The order saves work: without a readable signature file the package is not loaded into
    // memory at all.
    const bool signedByUs = ReadSignature(packagePath + PACKAGE_SIGNATURE_SUFFIX, signature) &&
                            ReadPackage(end.file, size, data) &&
                            VerifyPackageSignature(data, signature, m_options.signingKey);
    // The copy can be as large as the package, so its memory is given up before the extraction
    // starts reading files.
    data.clear();
    data.shrink_to_fit();
    if (!signedByUs) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Package signature check failed: " << packagePath;
    }
    // The signature test stands first, so the call that opens the archive is skipped when it
    // failed. Both failures give the same report and error code.
    if (!signedByUs ||
        !Tessary::ZFileOpenArchiveFromFile(*end.file, packagePath.c_str(), 0, 0, &end.archive)) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to open file as archive. file=" << packagePath;
        m_reports.ReportError(UPDATE_REPORT_ERROR_TYPE, "Open Archive Failure", packagePath);
        throw BootstrapperException(CodeForZone(zone, ERROR_SETUP_PACKAGE_ARCHIVE));
    }

    ExtractionRecord record;
    record.root = targetFolder;
    record.archive = end.archive;
    record.controller = &m_controller;
    bool placed = false;
    try {
        placed = ExtractArchive(record, std::string(), m_reports, m_options.extractor);
    } catch (const BootstrapperException& error) {
        // ExtractArchive may swap the record's archive for a view and close the old one, so the
        // handle to be closed at the end is taken from the record, on this path as on the normal
        // one.
        end.archive = record.archive;
        // A package whose enumerator cannot be opened throws ERROR_SETUP_PACKAGE_ARCHIVE, which
        // becomes ERROR_AGENT_PACKAGE_ARCHIVE for the agent. The parameters are kept, and an
        // unchanged code is rethrown as it came.
        const int32_t code = CodeForZone(zone, error.GetCode());
        if (code == error.GetCode()) throw;
        throw BootstrapperException(code, error.GetParameters());
    }
    end.archive = record.archive;
    if (!placed) return false;
    // A package of folders alone gets through ExtractArchive with a count of 0 and is refused
    // here.
    if (record.extractedFileCount == 0) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "The package holds no file: " << packagePath;
        throw BootstrapperException(CodeForZone(zone, ERROR_SETUP_EXTRACT));
    }

    if (verify) {
        // Starts as false, so an enumerator that cannot be opened counts as a failed verification.
        result = false;
        Tessary::Enumerator* enumerator = nullptr;
        if (OpenExtractionEnumerator(record, std::string(), &enumerator)) {
            result = VerifyExtraction(record, enumerator, m_reports);
            (void)Tessary::ZFileCloseEnumerator(enumerator);
        }
        // VerifyExtraction also answers false on a quit; asking here keeps a quit from being taken
        // for a damaged tree and retried.
        if (m_controller.IsQuitRequested()) return false;
        // The attempt number starts at 0, so on the third round 2 + 1 is not below 3 and no retry
        // is announced.
        if (!result && attempt + 1 < kPackageAttempts) {
            QMCH_LOG(Log(), qmch::log::LEVEL_WARNING)
                << "Agent verification failed. Retrying Agent download/extract. retryCount=" << attempt + 1;
        }
    }
    m_controller.SetProgress(zone, 1);
    return true;
}

}  // namespace Bootstrapper
