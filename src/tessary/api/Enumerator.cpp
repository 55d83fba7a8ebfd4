// The archive, block-order and on-disk enumerators.
#include "tessary/api/Enumerator.h"

#include <algorithm>
#include <cstring>

#include "foundation/file/File.h"
#include "foundation/text/String.h"
#include "tessary/archive/ArchiveTables.h"
#include "tessary/util/Diagnostics.h"

namespace Veltrane::Tessary {

namespace {

// Lists the names below a root folder, one result per call of Next, from a folder on disk or from
// an archive in name order or block order. ZFileOpenArchiveEnumerator resolves a view to its
// parent, picks the class, then calls SetRoot and Begin in that order, since Begin works from the
// stored root. The enumerator owns the archive reference it was constructed with and gives it back
// when deleted. Archive walks also keep the listfile acquired, because their lists point at names
// held by the archive. A buffer that is too small ends the walk.
constexpr size_t kMaxRoot = 1024;

// Copies `text` when it fits (length below the buffer size).
bool CopyOut(const std::string& text, char* buffer, uint32_t bufferSize) {
    if (text.size() >= bufferSize) return false;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

Enumerator::~Enumerator() {
    if (m_archive != nullptr) (void)ReleaseArchive(m_archive);
}

bool Enumerator::Rewind(const char*) {
    return false;
}

void Enumerator::SetRoot(const char* path) {
    std::string root = path != nullptr ? path : "";
    if (root.size() > kMaxRoot) root.resize(kMaxRoot);
    std::replace(root.begin(), root.end(), '/', '\\');
    // The separator keeps the prefix test from matching siblings: "Units" becomes "Units\", which
    // "UnitsOld\a.txt" does not start with. It is added after the cut, so a root can reach 1025
    // characters.
    if (!root.empty() && root.back() != '\\') root += '\\';
    m_root = root;
}

// --- on disk --------------------------------------------------------------------------------------------

bool OnDiskEnumerator::List(const std::string& folder, bool front) {
    std::vector<std::pair<std::string, bool>> entries;
    const bool ok = Veltrane::File::ForEachEntry(
        [&entries, &folder](const Veltrane::File::DirectoryEntry& entry) {
            const std::string name = entry.name;
            if (name == "." || name == "..") return true;
            entries.emplace_back(folder + name, entry.isDirectory != 0);
            return true;
        },
        folder.c_str());
    // A listing's order is arbitrary on disk: sort it without regard to case, as names sort in archives.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return strcasecmp(a.first.c_str(), b.first.c_str()) < 0; });
    std::vector<std::string> folders;
    for (auto& [path, isFolder] : entries) {
        if (isFolder) {
            folders.push_back(path + "/");
        } else {
            m_files.push_back(path);
        }
    }
    // Putting new sub-folders at the front makes the walk depth-first: when "a/" has been taken
    // and holds "x/", a queue of "b/" becomes "a/x/", "b/".
    if (front) {
        m_folders.insert(m_folders.begin(), folders.begin(), folders.end());
    } else {
        m_folders.insert(m_folders.end(), folders.begin(), folders.end());
    }
    return ok;
}

bool OnDiskEnumerator::Begin() {
    m_diskRoot = m_archive->rootPath + ToDiskPath(m_root);
    if (Veltrane::File::GetFileType(m_diskRoot.c_str()) != Veltrane::File::FILE_TYPE_DIRECTORY) return false;
    // List appends names directly to this path and Next cuts off exactly its length to get
    // relative names, so the slash has to be in place before the listing.
    if (!m_diskRoot.empty() && m_diskRoot.back() != '/') m_diskRoot += '/';
    return List(m_diskRoot, false);
}

int32_t OnDiskEnumerator::Next(char* buffer, uint32_t bufferSize) {
    for (;;) {
        while (!m_files.empty()) {
            std::string path = std::move(m_files.front());
            m_files.pop_front();
            if (!(m_flags & ENUM_FILES)) continue;
            std::string relative = path.substr(m_diskRoot.size());
            std::replace(relative.begin(), relative.end(), '/', '\\');
            if (!CopyOut(relative, buffer, bufferSize)) {
                m_files.clear();
                m_folders.clear();
                return ENUM_STEP_BUFFER_TOO_SMALL;
            }
            return ENUM_STEP_FILE;
        }
        if (m_folders.empty()) return ENUM_STEP_END;
        std::string folder = std::move(m_folders.front());
        m_folders.pop_front();
        // The contents are queued before the folder is reported but come out on later calls, so a
        // parent precedes its children. A sub-folder whose listing fails does not end the walk.
        if (m_flags & ENUM_RECURSIVE) {
            // Links to folders are not followed: a loop would never end.
            const std::string bare = folder.substr(0, folder.size() - 1);
            (void)List(folder, true);
            (void)bare;
        }
        if (m_flags & ENUM_FOLDERS) {
            std::string relative = folder.substr(m_diskRoot.size(), folder.size() - m_diskRoot.size() - 1);
            std::replace(relative.begin(), relative.end(), '/', '\\');
            if (!CopyOut(relative, buffer, bufferSize)) {
                m_files.clear();
                m_folders.clear();
                return ENUM_STEP_BUFFER_TOO_SMALL;
            }
            return ENUM_STEP_FOLDER;
        }
    }
}

// --- archive files --------------------------------------------------------------------------------------

bool TSREnumerator::Acquire() {
    // The list is copied under the lock, but its entries remain pointers to names held by the
    // archive, so the listfile must stay acquired while the enumerator lives. m_acquired is set
    // even when the listfile is incomplete, so that the release still matches the acquire.
    std::lock_guard<std::recursive_mutex> guard(m_archive->lock);
    m_complete = AcquireListfile(m_archive);
    m_acquired = true;
    m_names.clear();
    for (const SortedName& pair : m_archive->sortedNames) m_names.emplace_back(pair.blockIndex, pair.name);
    return m_complete;
}

TSREnumerator::~TSREnumerator() {
    // This runs before the base destructor drops the archive reference, so the lock and the
    // listfile still belong to a live archive.
    if (m_acquired) {
        std::lock_guard<std::recursive_mutex> guard(m_archive->lock);
        ReleaseListfile(m_archive);
    }
}

bool TSREnumerator::Begin() {
    const bool complete = Acquire();
    m_cursor = 0;
    m_reported.clear();
    // The root itself counts as reported; with an empty root the empty prefix stands for it.
    m_reported.insert(m_root.empty() ? std::string() : m_root.substr(0, m_root.size() - 1));
    return complete;
}

// Starts the same list again without changing m_root. The last character of text is dropped as its
// separator, so "Units\" marks "Units" as reported; null or empty text marks the empty prefix.
bool TSREnumerator::Rewind(const char* text) {
    m_reported.clear();
    m_cursor = 0;
    std::string folder = text != nullptr ? text : "";
    if (!folder.empty()) folder.pop_back();
    m_reported.insert(folder);
    return true;
}

int32_t TSREnumerator::Next(char* buffer, uint32_t bufferSize) {
    return Step(buffer, bufferSize);
}

// One name can yield several results: the cursor stays on it while its folders are reported one
// per call, outermost first. For "a\b\c.txt" with an empty root and files, folders and recursion
// asked for, successive calls give "a", "a\b" and "a\b\c.txt".
int32_t TSREnumerator::Step(char* buffer, uint32_t bufferSize) {
    while (m_cursor < m_names.size()) {
        const auto& [blockIndex, name] = m_names[m_cursor];
        if (blockIndex < 0 || !Veltrane::String::StartsWithNoCase(name, m_root)) {
            ++m_cursor;
            continue;
        }
        const std::string full = name;
        const std::string relative = full.substr(m_root.size());
        const bool nested = relative.find('\\') != std::string::npos;
        if (m_flags & ENUM_FOLDERS) {
            // The shortest folder of the name below the root that was not reported yet: walk the prefixes
            // from the longest down to the first one already reported.
            std::string candidate;
            bool have = false;
            size_t end = full.size();
            for (;;) {
                // Searching from end - 1 skips the separator found in the previous round; the test
                // for 0 keeps the subtraction from wrapping on an empty name.
                const size_t slash = end == 0 ? std::string::npos : full.rfind('\\', end - 1);
                const std::string prefix = slash == std::string::npos ? std::string() : full.substr(0, slash);
                if (m_reported.count(prefix) != 0) break;
                if (prefix.empty()) {
                    have = false;
                    break;
                }
                candidate = prefix;
                have = true;
                end = slash;
            }
            if (have) {
                m_reported.insert(candidate);
                const std::string folder = candidate.substr(m_root.size());
                if (folder.size() >= bufferSize) {
                    m_cursor = m_names.size();
                    return ENUM_STEP_BUFFER_TOO_SMALL;
                }
                if (m_flags & ENUM_RECURSIVE) {
                    (void)CopyOut(folder, buffer, bufferSize);
                    return ENUM_STEP_FOLDER;
                }
                if (folder.find('\\') == std::string::npos) {
                    (void)CopyOut(folder, buffer, bufferSize);
                    return ENUM_STEP_FOLDER;
                }
                // Without recursion neither a folder below the first level nor the file inside it
                // is reported, so this name is finished.
                ++m_cursor;
                continue;
            }
        }
        if ((m_flags & (ENUM_FILES | ENUM_DELETED)) && (!nested || (m_flags & ENUM_RECURSIVE))) {
            const bool deleted = IsDeletedInArchive(m_archive->handle, name, ZFILE_OPEN_INCLUDE_CLOSED);
            int32_t code = 0;
            if (!deleted && (m_flags & ENUM_FILES)) code = ENUM_STEP_FILE;
            if (deleted && (m_flags & ENUM_DELETED)) code = ENUM_STEP_DELETED;
            if (code != 0) {
                if (!CopyOut(relative, buffer, bufferSize)) {
                    m_cursor = m_names.size();
                    return ENUM_STEP_BUFFER_TOO_SMALL;
                }
                ++m_cursor;
                return code;
            }
        }
        ++m_cursor;
    }
    return m_complete ? ENUM_STEP_END : ENUM_STEP_END_INCOMPLETE;
}

bool TSREnumeratorBlockOrder::Begin() {
    (void)Acquire();
    std::vector<std::pair<int64_t, const char*>> ordered;
    for (const auto& pair : m_names) {
        if (pair.first != -1) ordered.push_back(pair);
    }
    // Stable sorting keeps names that share a block index in the order the name table gave them.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    m_names = std::move(ordered);
    m_cursor = 0;
    m_reported.clear();
    m_reported.insert(m_root.empty() ? std::string() : m_root.substr(0, m_root.size() - 1));
    // Unlike the name-order walk, this one starts even with an incomplete listfile; Step reports
    // that through its end code.
    return true;
}

bool ZFileOpenArchiveEnumerator(ArchiveHandle handle, const char* subFolder, uint32_t flags,
                                Enumerator** out) {
    *out = nullptr;
    TsrArchive* archive = GetArchivePtr(handle, true);
    if (archive == nullptr) return false;
    std::string root = archive->isFolder ? std::string() : archive->rootPath;
    root += subFolder != nullptr ? subFolder : "";
    if (root.size() > kMaxRoot) root.resize(kMaxRoot);
    if (archive->IsView()) {
        // The parent handle is read before the view is released. A view rooted at "Data\" and
        // asked for "Units" becomes a walk of "Data\Units" in its parent, and a view of a view
        // repeats the step.
        const ArchiveHandle parent = archive->parent;
        (void)ReleaseArchive(archive);
        return ZFileOpenArchiveEnumerator(parent, root.c_str(), flags, out);
    }
    // ENUM_DELETED or ENUM_BLOCK_ORDER alone is not enough; files or folders must be asked for.
    if (!(flags & (ENUM_FILES | ENUM_FOLDERS))) {
        PushArchiveError(ZFILE_ERROR_INVALID_PARAMETER,
                         "ZFileOpenArchiveEnumerator- ZFILE_ERROR_INVALID_PARAMETER");
        (void)ReleaseArchive(archive);
        return false;
    }
    Enumerator* enumerator;
    if (archive->isFolder) {
        enumerator = new OnDiskEnumerator(archive, flags);
    } else if (flags & ENUM_BLOCK_ORDER) {
        enumerator = new TSREnumeratorBlockOrder(archive, flags);
    } else {
        enumerator = new TSREnumerator(archive, flags);
    }
    enumerator->SetRoot(root.c_str());
    if (!enumerator->Begin()) {
        // The enumerator took over the archive reference, so deleting it also releases the
        // archive.
        delete enumerator;
        return false;
    }
    *out = enumerator;
    return true;
}

bool ZFileCloseEnumerator(Enumerator* enumerator) {
    delete enumerator;
    return true;
}

}  // namespace Veltrane::Tessary
