// Walks the names below a root folder of an archive, a view or a folder opened as an archive.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessary/archive/TsrArchive.h"

namespace Veltrane::Tessary {

enum EnumeratorFlags : uint32_t {
    ENUM_RECURSIVE = 0x1,
    ENUM_FILES = 0x2,
    ENUM_FOLDERS = 0x4,
    ENUM_DELETED = 0x8,
    ENUM_BLOCK_ORDER = 0x10,
};

// Step codes of Next.
enum EnumeratorStep : int32_t {
    ENUM_STEP_END = 0,
    ENUM_STEP_END_INCOMPLETE = 1,
    ENUM_STEP_FILE = 2,
    ENUM_STEP_FOLDER = 3,
    ENUM_STEP_DELETED = 4,
    ENUM_STEP_BUFFER_TOO_SMALL = 6,
};

class Enumerator {
public:
    Enumerator(TsrArchive* archive, uint32_t flags) : m_archive(archive), m_flags(flags) {}
    virtual ~Enumerator();
    Enumerator(const Enumerator&) = delete;
    Enumerator& operator=(const Enumerator&) = delete;

    virtual bool Begin() = 0;
    // Names relative to the root, with "\" separators.
    virtual int32_t Next(char* buffer, uint32_t bufferSize) = 0;
    virtual bool Rewind(const char* text);
    // Up to 1024 characters, "/" turned into "\", a trailing "\" added to a non-empty path.
    void SetRoot(const char* path);
    const std::string& Root() const { return m_root; }

protected:
    TsrArchive* m_archive;  // counted reference
    uint32_t m_flags;
    std::string m_root;
};

// Folder archives: files of a folder before its sub-folders, sub-folders before later siblings.
class OnDiskEnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    bool Begin() override;
    int32_t Next(char* buffer, uint32_t bufferSize) override;

private:
    bool List(const std::string& folder, bool front);
    std::string m_diskRoot;
    std::deque<std::string> m_files;
    std::deque<std::string> m_folders;
};

// Archive files: walks the sorted name table the listfile supplies.
class TSREnumerator : public Enumerator {
public:
    using Enumerator::Enumerator;
    ~TSREnumerator() override;
    bool Begin() override;
    int32_t Next(char* buffer, uint32_t bufferSize) override;
    bool Rewind(const char* text) override;

protected:
    // The walked list: (block index, name).
    std::vector<std::pair<int64_t, const char*>> m_names;
    size_t m_cursor = 0;
    bool m_complete = false;
    bool m_acquired = false;
    std::unordered_set<std::string> m_reported;

    int32_t Step(char* buffer, uint32_t bufferSize);
    bool Acquire();
};

// The same walk in block order (then name order).
class TSREnumeratorBlockOrder : public TSREnumerator {
public:
    using TSREnumerator::TSREnumerator;
    bool Begin() override;
};

[[nodiscard]] bool ZFileOpenArchiveEnumerator(ArchiveHandle handle, const char* subFolder, uint32_t flags,
                                              Enumerator** out);
bool ZFileCloseEnumerator(Enumerator* enumerator);

}  // namespace Veltrane::Tessary
