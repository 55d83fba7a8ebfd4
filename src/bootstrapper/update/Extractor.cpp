// The extractor: entries under ".temp" names, then aside to ".trash", into place and the trash deleted.
#include "bootstrapper/update/Extractor.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "bootstrapper/errors/BootstrapperException.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/worker/ports/ControllerPort.h"
#include "foundation/file/File.h"
#include "foundation/hash/Md5.h"
#include "foundation/log/Log.h"
#include "platform/fs/Fs.h"
#include "tessary/api/FileApi.h"
#include "tessary/archive/Archive.h"
#include "tessary/archive/ArchiveTables.h"

namespace Bootstrapper {

namespace Tessary = Veltrane::Tessary;
namespace File = Veltrane::File;

namespace {

// Built on the first call, so the source exists before the first log line, whatever the order in
// which globals are set up.
qmch::log::LogSource& Log() {
    static qmch::log::LogSource source("Extractor", qmch::log::LEVEL_DEBUG);
    return source;
}

// Both the size of the name buffers and the bound passed to Next, so one constant keeps the two in
// step.
constexpr uint32_t kNameCapacity = 261;
constexpr uint64_t kWritePiece = 1u << 20;
// Six tries leave room for five pauses of 250 ms, so a blocked rename costs about 1.25 seconds of
// sleep before the error reaches the caller of ExtractArchive.
constexpr int kPlaceTries = 6;
constexpr uint32_t kRetryPauseMs = 250;
constexpr const char* kTemp = ".temp";
constexpr const char* kTrash = ".trash";

bool Exists(const std::string& path) {
    return File::GetFileType(path.c_str()) != File::FILE_TYPE_NONE;
}

// An empty root gives the bare name, and a root that already ends in "/" gets no second separator:
// "/opt" and "/opt/" with "bin" both give "/opt/bin".
std::string Join(const std::string& root, const std::string& name) {
    return root.empty() || root.back() == '/' ? root + name : root + "/" + name;
}

// A record without a controller cannot be stopped: a null pointer counts as no quit request.
bool QuitRequested(const ExtractionRecord& record) {
    return record.controller != nullptr && record.controller->IsQuitRequested();
}

// Removes the trailing separator a folder name may carry.
std::string FolderName(const char* name) {
    // SplitEntryName takes a trailing separator for an empty last component, so "data/" would be
    // refused where "data" passes. A name made of separators alone comes out empty and is refused
    // there.
    std::string text(name);
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.pop_back();
    return text;
}

// Serves as the default remove hook, so it must take both kinds: a top-level entry can be a single
// file or a whole folder.
bool RemoveEntry(const std::string& path) {
    if (File::IsDirectory(path.c_str())) return File::RemoveDirectoryTree(path.c_str());
    return File::Delete(path.c_str());
}

// Owns one enumerator and closes it when the scope ends, also through an exception. Copying is
// barred because two owners would close the same enumerator twice.
class ScopedEnumerator {
public:
    ScopedEnumerator() = default;
    ~ScopedEnumerator() { Reset(); }
    ScopedEnumerator(const ScopedEnumerator&) = delete;
    ScopedEnumerator& operator=(const ScopedEnumerator&) = delete;
    // Closes the enumerator held so far before lending the address, so ExtractArchive can use one
    // object for both of its passes without leaking the first.
    Tessary::Enumerator** Out() {
        Reset();
        return &m_enumerator;
    }
    Tessary::Enumerator* Get() const { return m_enumerator; }
    void Reset() {
        if (m_enumerator != nullptr) (void)Tessary::ZFileCloseEnumerator(m_enumerator);
        m_enumerator = nullptr;
    }

private:
    Tessary::Enumerator* m_enumerator = nullptr;
};

// Logs and reports before throwing, because the exception carries the error code but not the
// enumerator's answer.
[[noreturn]] void RaiseEnumerationError(int32_t answer, UpdateReports& reports) {
    QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
        << "An error occurred while enumerating archive. result=" << answer;
    reports.ReportError(UPDATE_REPORT_ERROR_TYPE, "Enumerate Archive Failure: " + std::to_string(answer), "");
    throw BootstrapperException(ERROR_ARCHIVE_EXTRACT);
}

// Shared by the name checks of both passes: a refused name ends the whole extraction, it is not
// skipped.
[[noreturn]] void RaiseUnsafeName(const std::string& name, UpdateReports& reports) {
    QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Refused archive entry outside the target folder: " << name;
    reports.ReportErrorCode(ERROR_ARCHIVE_OPEN, name);
    throw BootstrapperException(ERROR_ARCHIVE_OPEN);
}

// The top-level names of every entry; every name is checked before anything is written.
std::vector<std::string> CollectTopNames(Tessary::Enumerator* enumerator, UpdateReports& reports) {
    // The set drops repeats and sorts: "data/a", "data/b" and "bin" come out as "bin", "data".
    std::set<std::string> names;
    char buffer[kNameCapacity];
    while (true) {
        // An answer that matches no branch below is passed over, and the loop asks for the next
        // entry.
        const int32_t answer = enumerator->Next(buffer, kNameCapacity);
        if (answer == Tessary::ENUM_STEP_END) break;
        if (answer == Tessary::ENUM_STEP_FILE || answer == Tessary::ENUM_STEP_FOLDER) {
            std::vector<std::string> components;
            const std::string name = answer == Tessary::ENUM_STEP_FOLDER ? FolderName(buffer) : buffer;
            if (!SplitEntryName(name, components)) RaiseUnsafeName(name, reports);
            // SplitEntryName has put at least one component in the list when it answers true, so
            // front() is valid here.
            names.insert(components.front());
        } else if (answer == Tessary::ENUM_STEP_END_INCOMPLETE || (answer >= 4 && answer <= 6)) {
            RaiseEnumerationError(answer, reports);
        }
    }
    return {names.begin(), names.end()};
}

// The result is dropped: both callers look with IsDirectory afterwards, which also accepts a
// folder that was there before.
void CreateFolder(const std::string& path) {
    (void)File::CreateDirectory(path.c_str(), true);
}

// Packages carry no file modes: the programs among their files (executable images and scripts) are what
// must be runnable once in place.
bool IsProgram(const uint8_t* bytes, uint64_t size) {
    static const uint8_t kElf[] = {0x7F, 'E', 'L', 'F'};
    // Each size test stands before its read, so a short file is not read past its end: 3 bytes
    // skip the first comparison and are still tested for "#!".
    return (size >= sizeof kElf && std::memcmp(bytes, kElf, sizeof kElf) == 0) ||
           (size >= 2 && bytes[0] == '#' && bytes[1] == '!');
}

// Reads the entry whole into memory, then writes it under its ".temp" path in pieces. Each failure
// is logged, reported and thrown, and what was written by then stays under the ".temp" name, where
// RecoverInterruptedExtraction can remove it in a later run.
void ExtractFile(ExtractionRecord& record, const std::string& name, UpdateReports& reports,
                 const ExtractorHooks& hooks) {
    std::string temp;
    if (!MakeTemporaryPath(record.root, name, temp)) RaiseUnsafeName(name, reports);
    void* buffer = nullptr;
    uint64_t size = 0;
    if (!Tessary::ZFileReadWholeFile(record.archive, name.c_str(), &buffer, &size, 0, 0)) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
            << "Tried to extract file from archive, but failed. file=" << name;
        reports.ReportErrorCode(ERROR_ARCHIVE_OPEN, name);
        throw BootstrapperException(ERROR_ARCHIVE_OPEN);
    }
    const Tessary::ZFileSharedBuffer owned = Tessary::MakeSharedWholeFile(buffer);
    // The parent is made here so that extraction does not depend on the archive listing a folder
    // ahead of the files in it.
    const std::string folder = std::filesystem::path(temp).parent_path().string();
    CreateFolder(folder);
    if (!File::IsDirectory(folder.c_str())) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
            << "Failed to create parent directory. fullPath=" << temp << " directory=" << folder;
        reports.ReportErrorCode(ERROR_EXTRACT_CREATE_DIRECTORY, folder);
        throw BootstrapperException(ERROR_EXTRACT_CREATE_DIRECTORY, {{"directory", folder}});
    }
    // Asked anew for each file, so the space taken by earlier ones is already counted. Exactly as
    // many free bytes as the file needs is enough.
    if (hooks.freeSpace(folder) < size) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Not enough free space to extract " << temp;
        reports.ReportErrorCode(ERROR_DISK_FULL, std::to_string(size));
        throw BootstrapperException(ERROR_DISK_FULL);
    }
    Tessary::HZFILERecord* out = nullptr;
    if (!Tessary::ZFileCreateFile(temp.c_str(), 0, size,
                                  Tessary::ZFILE_CREATE_REPLACE | Tessary::ZFILE_CREATE_ON_DISK, &out) ||
        out == nullptr) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
            << "Failed to create file on disk during extraction: " << temp;
        reports.ReportErrorCode(ERROR_EXTRACT_CREATE_FILE, temp);
        throw BootstrapperException(ERROR_EXTRACT_CREATE_FILE, {{"file", temp}});
    }
    bool written = true;
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    // A file of 2,500,000 bytes goes out as 1,048,576, 1,048,576 and 402,848 bytes, and onWritten
    // gets the running totals, the last being 2,500,000. An empty file skips the loop with written
    // still true, so it is created with no content.
    for (uint64_t at = 0; written && at < size; at += kWritePiece) {
        const auto piece = static_cast<uint32_t>(std::min(kWritePiece, size - at));
        written = Tessary::ZFileWriteFile(out, bytes + at, piece);
        if (written && hooks.onWritten) hooks.onWritten(temp, at + piece);
    }
    // The close stands first in the expression so that it also runs after a failed write; with the
    // operands swapped the file would stay open. A failed close counts as a failed write.
    written = Tessary::ZFileCloseFile(out) && written;
    // The permission steps wait for a file that was written whole and closed. Both calls answer 0
    // for success, and a failure in either is reported as a write failure.
    if (written) written = platform::fs::RestrictWriteToOwner(temp.c_str()) == 0;
    if (written && IsProgram(bytes, size)) written = platform::fs::MakeExecutable(temp.c_str()) == 0;
    if (!written) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to write file during extraction: " << temp;
        reports.ReportErrorCode(ERROR_EXTRACT_WRITE_FILE, temp);
        throw BootstrapperException(ERROR_EXTRACT_WRITE_FILE, {{"file", temp}});
    }
    ++record.extractedFileCount;
}

// One try: aside, into place, trash deleted. A failed rename puts back what this try moved.
void PutTreeInPlace(const ExtractionRecord& record, const std::vector<std::string>& topNames,
                    UpdateReports& reports, const ExtractorHooks& hooks) {
    // Looked up on disk again in each try, so a retry works from what the roll-back left under
    // ".temp" names.
    std::vector<std::string> incoming;
    for (const auto& name : topNames) {
        if (Exists(Join(record.root, name + kTemp))) incoming.push_back(name);
    }
    std::vector<std::string> aside;
    std::vector<std::string> placed;
    auto rollBack = [&] {
        // Placed names go back to ".temp" first. That frees the final names for the ".trash"
        // entries, which could not return otherwise because rename does not replace an existing
        // target.
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
            (void)hooks.rename(Join(record.root, *it), Join(record.root, *it + kTemp));
        }
        for (auto it = aside.rbegin(); it != aside.rend(); ++it) {
            (void)hooks.rename(Join(record.root, *it + kTrash), Join(record.root, *it));
        }
    };
    // Everything old goes aside before anything new moves in. With "bin" present and "bin.temp"
    // ready, "bin" becomes "bin.trash", then "bin.temp" becomes "bin", and "bin.trash" is removed
    // last.
    for (const auto& name : incoming) {
        const std::string path = Join(record.root, name);
        // A name new to the root has nothing to set aside and stays out of the list that rollBack
        // restores.
        if (!Exists(path)) continue;
        if (!hooks.rename(path, path + kTrash)) {
            rollBack();
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to rename " << path << " aside";
            reports.ReportError(UPDATE_REPORT_ERROR_TYPE, "Rename Conflicting Files Failure", record.root);
            throw BootstrapperException(ERROR_TEMP_RENAME);
        }
        aside.push_back(name);
    }
    for (const auto& name : incoming) {
        const std::string path = Join(record.root, name);
        if (!hooks.rename(path + kTemp, path)) {
            rollBack();
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to rename " << path << kTemp << " into place";
            reports.ReportError(UPDATE_REPORT_ERROR_TYPE, "Rename Temp Files Failure", record.root);
            throw BootstrapperException(ERROR_TEMP_RENAME);
        }
        placed.push_back(name);
    }
    // The new tree is complete by now, so a failed removal is not an error.
    // RecoverInterruptedExtraction removes a leftover ".trash" entry in a later run whose archive
    // has the same top-level name.
    for (const auto& name : aside) (void)hooks.remove(Join(record.root, name + kTrash));
}

}  // namespace

ExtractorHooks DefaultExtractorHooks() {
    // The onWritten hook stays unset, which is why ExtractFile tests it before the call.
    ExtractorHooks hooks;
    hooks.rename = [](const std::string& from, const std::string& to) {
        return File::Move(from.c_str(), to.c_str());
    };
    hooks.freeSpace = [](const std::string& folder) { return File::GetFreeSpace(folder.c_str()); };
    hooks.remove = RemoveEntry;
    hooks.sleep = [](uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    return hooks;
}

// Fills components while it scans, so after a false answer the list can hold the first parts of a
// refused name and must not be relied on.
bool SplitEntryName(const std::string& name, std::vector<std::string>& components) {
    components.clear();
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    size_t at = 0;
    // The "<=" lets the scan reach the position behind a trailing separator. For "a/b" the start
    // goes 0, 2, 4 and the loop ends; for "a/" it goes 0, 2 and finds an empty component, which is
    // refused.
    while (at <= name.size()) {
        size_t end = name.find_first_of("/\\", at);
        if (end == std::string::npos) end = name.size();
        const std::string component = name.substr(at, end - at);
        if (component.empty() || component == "." || component == "..") return false;
        if (components.empty() && component.size() >= 2 && component[1] == ':') return false;
        components.push_back(component);
        at = end + 1;
    }
    return true;
}

// With root "/opt/app", the entry "data/x.bin" becomes "/opt/app/data.temp/x.bin". Just the first
// component is renamed, so one rename per top-level name later moves a whole subtree. The output
// path is assigned on success alone.
bool MakeTemporaryPath(const std::string& root, const std::string& entry, std::string& path) {
    std::vector<std::string> components;
    if (!SplitEntryName(entry, components)) return false;
    std::string out = Join(root, components.front() + kTemp);
    for (size_t i = 1; i < components.size(); ++i) out += "/" + components[i];
    // The result must stay below the root once normalised.
    const std::filesystem::path base = std::filesystem::path(root).lexically_normal();
    const std::filesystem::path made = std::filesystem::path(out).lexically_normal();
    const auto relative = made.lexically_relative(base);
    // A second check, on the joined path this time: an empty relative path or one that starts with
    // ".." does not lie below the root.
    if (relative.empty() || *relative.begin() == "..") return false;
    path = out;
    return true;
}

// On success with a subPath the old archive handle is closed and the record holds the view
// instead, so a caller with its own copy of the handle must take the new one from the record. If
// the view cannot be opened, the record keeps the archive it came with.
bool OpenExtractionEnumerator(ExtractionRecord& record, const std::string& subPath,
                              Tessary::Enumerator** out) {
    *out = nullptr;
    if (!subPath.empty()) {
        Tessary::ArchiveHandle view = 0;
        if (record.archive == 0 ||
            !Tessary::ZFileOpenArchiveView(record.archive, subPath.c_str(), 2, &view)) {
            return false;
        }
        (void)Tessary::ZFileCloseArchive(record.archive);
        record.archive = view;
    }
    if (record.archive == 0) return false;
    return Tessary::ZFileOpenArchiveEnumerator(
               record.archive, "", Tessary::ENUM_RECURSIVE | Tessary::ENUM_FILES | Tessary::ENUM_FOLDERS,
               out) &&
           *out != nullptr;
}

void RecoverInterruptedExtraction(const std::string& root, const std::vector<std::string>& topNames,
                                  const ExtractorHooks& hooks) {
    // One ".trash" entry among the given names is enough to show that PutTreeInPlace had begun.
    bool placing = false;
    for (const auto& name : topNames) placing = placing || Exists(Join(root, name + kTrash));
    if (placing) {
        // ".trash" entries exist only once every ".temp" entry was written whole: finish the step.
        for (const auto& name : topNames) {
            const std::string path = Join(root, name);
            // No ".temp" entry means this name was already moved into place, or was not part of
            // the stopped extraction.
            if (!Exists(path + kTemp)) continue;
            // The rename never replaces: a name that cannot go aside is left as it is.
            if (Exists(path) && !hooks.rename(path, path + kTrash)) continue;
            (void)hooks.rename(path + kTemp, path);
        }
        for (const auto& name : topNames) {
            const std::string path = Join(root, name);
            // The old copy goes only if something stands under the final name; otherwise it may be
            // the last copy left and is kept.
            if (Exists(path + kTrash) && Exists(path)) (void)hooks.remove(path + kTrash);
        }
        return;
    }
    // No ".trash" entry was found, so the ".temp" entries may be half written and are dropped; the
    // files under their final names are not touched.
    for (const auto& name : topNames) {
        if (Exists(Join(root, name + kTemp))) (void)hooks.remove(Join(root, name + kTemp));
    }
}

// Runs in two passes over the archive: the first checks the names and collects the top-level ones,
// the second writes. Between them the remains of an earlier run are cleared, and PutTreeInPlace
// follows once the second pass reaches its end.
bool ExtractArchive(ExtractionRecord& record, const std::string& subPath, UpdateReports& reports,
                    const ExtractorHooks& hooks) {
    ScopedEnumerator enumerator;
    if (!OpenExtractionEnumerator(record, subPath, enumerator.Out())) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to open enumerator subpath for " << subPath;
        throw BootstrapperException(ERROR_SETUP_PACKAGE_ARCHIVE);
    }
    const std::vector<std::string> topNames = CollectTopNames(enumerator.Get(), reports);
    // Must come before the first write: it deletes or moves ".temp" entries of these names, which
    // would hit the new files if it ran later.
    RecoverInterruptedExtraction(record.root, topNames, hooks);
    // A fresh enumerator starts again at the first entry. The subPath is empty here because the
    // record already holds the view opened by the first call.
    if (!OpenExtractionEnumerator(record, "", enumerator.Out())) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to open enumerator subpath for " << subPath;
        throw BootstrapperException(ERROR_SETUP_PACKAGE_ARCHIVE);
    }
    char buffer[kNameCapacity];
    while (!QuitRequested(record)) {
        const int32_t answer = enumerator.Get()->Next(buffer, kNameCapacity);
        if (answer == Tessary::ENUM_STEP_END) break;
        if (answer == Tessary::ENUM_STEP_FILE) {
            QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG) << "Extracting file: " << buffer;
            ExtractFile(record, buffer, reports, hooks);
        } else if (answer == Tessary::ENUM_STEP_FOLDER) {
            const std::string name = FolderName(buffer);
            QMCH_LOG(Log(), qmch::log::LEVEL_DEBUG) << "Creating directory: " << name;
            std::string temp;
            if (!MakeTemporaryPath(record.root, name, temp)) RaiseUnsafeName(name, reports);
            CreateFolder(temp);
            if (!File::IsDirectory(temp.c_str())) {
                QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
                    << "Failed to create temporary directory. relativePath=" << name << " tempPath=" << temp;
                reports.ReportErrorCode(ERROR_EXTRACT_CREATE_DIRECTORY, temp);
                throw BootstrapperException(ERROR_EXTRACT_CREATE_DIRECTORY, {{"directory", temp}});
            }
        } else if (answer == Tessary::ENUM_STEP_END_INCOMPLETE || (answer >= 4 && answer <= 6)) {
            RaiseEnumerationError(answer, reports);
        }
    }
    // Also catches a quit that came with the last entry. The ".temp" entries stay on disk and the
    // old tree is unchanged; beyond this point a quit is no longer looked at.
    if (QuitRequested(record)) return false;
    for (int attempt = 1;; ++attempt) {
        try {
            PutTreeInPlace(record, topNames, reports, hooks);
            if (attempt > 1) {
                reports.ReportError(UPDATE_REPORT_ERROR_TYPE,
                                    "Retry rename temporary files succeeded after failing", "");
            }
            return true;
        } catch (const BootstrapperException&) {
            // PutTreeInPlace has rolled back before it throws, so another try can start over. The
            // sixth failure is passed on to the caller.
            if (attempt >= kPlaceTries) throw;
            hooks.sleep(kRetryPauseMs);
        }
    }
}

// Checks the final names, not the ".temp" ones, so it belongs after ExtractArchive. It stops at
// the first entry that fails and does not notice extra files under the root, since it walks the
// archive and not the folder.
bool VerifyExtraction(ExtractionRecord& record, Tessary::Enumerator* enumerator, UpdateReports& reports) {
    if (enumerator == nullptr) return false;
    char buffer[kNameCapacity];
    while (true) {
        // A quit is no proof the files are there.
        if (QuitRequested(record)) return false;
        const int32_t answer = enumerator->Next(buffer, kNameCapacity);
        if (answer == Tessary::ENUM_STEP_END) return true;
        if (answer == Tessary::ENUM_STEP_FILE) {
            std::vector<std::string> components;
            // After a refused name the path below is built from partial components, but intact is
            // already false, so it is not used.
            bool intact = SplitEntryName(buffer, components);
            std::string path = record.root;
            for (const auto& component : components) path = Join(path, component);
            if (intact) intact = File::IsRegularFile(path.c_str());
            Tessary::FileBlockEntry entry{};
            if (intact) {
                Tessary::ArchiveHandle found = 0;
                Tessary::TsrArchive* archive = nullptr;
                // Fetches the size and MD5 that the archive records for this name; the archive
                // reference that comes with them is released right away.
                intact = Tessary::FindFileEntry(record.archive, buffer, nullptr, 0, &found, &archive, &entry);
                if (archive != nullptr) (void)Tessary::ReleaseArchive(archive);
            }
            if (intact) {
                static const uint8_t kZero[16] = {};
                void* content = nullptr;
                uint64_t size = 0;
                // An entry whose recorded MD5 is all zero bytes has nothing to compare with and
                // counts as not intact.
                intact = std::memcmp(entry.md5, kZero, sizeof kZero) != 0 &&
                         Tessary::ZFileReadWholeFile(
                             0, path.c_str(), &content, &size, 0,
                             Tessary::ZFILE_OPEN_DISK_PATH | Tessary::ZFILE_OPEN_SKIP_ARCHIVES);
                if (intact) {
                    const Tessary::ZFileSharedBuffer owned = Tessary::MakeSharedWholeFile(content);
                    uint8_t digest[16];
                    Veltrane::Hash::MD5(digest, content, static_cast<size_t>(size));
                    // Both the length and the digest of the file on disk must match the archive's
                    // record.
                    intact = size == entry.fileSize && std::memcmp(digest, entry.md5, sizeof digest) == 0;
                }
            }
            if (!intact) {
                QMCH_LOG(Log(), qmch::log::LEVEL_WARNING) << "Verify File failure: " << buffer;
                reports.ReportError(UPDATE_REPORT_ERROR_TYPE, "Verify File failure", buffer);
                return false;
            }
        } else if (answer == Tessary::ENUM_STEP_FOLDER) {
            const std::string name = FolderName(buffer);
            std::vector<std::string> components;
            std::string path = record.root;
            const bool named = SplitEntryName(name, components);
            for (const auto& component : components) path = Join(path, component);
            if (!named || !File::IsDirectory(path.c_str())) {
                reports.ReportError(UPDATE_REPORT_ERROR_TYPE, "No Directory Found", name);
                return false;
            }
        } else if (answer == Tessary::ENUM_STEP_END_INCOMPLETE || (answer >= 4 && answer <= 6)) {
            // Unlike the extraction passes, a broken enumeration does not throw here: it counts as
            // a failed verification.
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Error while enumerating archive: " << answer;
            return false;
        }
    }
}

}  // namespace Bootstrapper
