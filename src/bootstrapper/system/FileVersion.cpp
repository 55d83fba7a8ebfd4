// Reading the version note from the section headers of an ELF file.
#include "bootstrapper/system/FileVersion.h"

#include <cstring>
#include <vector>

#include "platform/fs/Fs.h"

namespace Bootstrapper {
namespace {

// Finds a program's version by walking its ELF section headers and looking through the note
// sections for one matching note. GetFileVersion checks the identification bytes, picks the 32- or
// 64-bit field offsets and reads the headers one at a time; FindVersionNote then parses a section
// held in memory. File access goes through ElfFile, whose Open must succeed before ReadAt is of
// use. The first match wins, and the caller's version is written only then.
constexpr uint32_t kSectionTypeNote = 7;
// Bounds the buffer that a size field in the file can make us allocate: 1 MiB.
constexpr uint64_t kMaxNoteSection = 1u << 20;
constexpr uint16_t kMaxSections = 0xFF00;  // the reserved range starts here

// Builds the number byte by byte, so neither the host's byte order nor the alignment of `at`
// matters: the bytes 02 01 give 0x0102. `size` may be at most 8, the width of the result.
uint64_t ReadLittle(const unsigned char* at, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size; ++i) value |= uint64_t{at[i]} << (8 * i);
    return value;
}

class ElfFile {
public:
    // Also covers an Open that got a handle and then refused the file as not regular.
    ~ElfFile() {
        if (m_fd != platform::fs::kInvalidHandle) (void)platform::fs::Close(m_fd);
    }

    bool Open(const std::string& path) {
        platform::fs::OpenMode mode;
        mode.read = true;
        mode.shareRead = true;
        mode.shareWrite = true;
        mode.disposition = platform::fs::Disposition::OpenExisting;
        if (platform::fs::Open(path.c_str(), mode, &m_fd) != 0) return false;
        platform::fs::FileStatus status;
        if (platform::fs::StatHandle(m_fd, &status) != 0 || !status.isRegular) return false;
        m_size = status.size;
        return true;
    }

    // Exactly `count` bytes at `offset` inside the file, or false.
    bool ReadAt(uint64_t offset, void* buffer, size_t count) const {
        // Compared by subtraction because offset + count could wrap for an offset taken from a
        // damaged header. In a file of 100 bytes, 10 bytes at offset 90 pass and 11 do not.
        if (offset > m_size || m_size - offset < count) return false;
        size_t done = 0;
        while (done < count) {
            size_t got = 0;
            // A read may give fewer bytes than asked, so the loop goes on from there. Zero bytes
            // means the file ended early, and without that test the loop would never finish.
            if (platform::fs::ReadAt(m_fd, static_cast<unsigned char*>(buffer) + done, count - done,
                                     offset + done, &got) != 0 ||
                got == 0) {
                return false;
            }
            done += got;
        }
        return true;
    }

private:
    int m_fd = platform::fs::kInvalidHandle;
    uint64_t m_size = 0;
};

// Looks through one note section for our version note.
bool FindVersionNote(const std::vector<unsigned char>& notes, FileVersion& version) {
    // The length stored in a note counts the name's terminating zero, hence 9 and not 8.
    const size_t nameSize = std::strlen(FILE_VERSION_NOTE_NAME) + 1;
    size_t at = 0;
    while (notes.size() - at >= 12) {
        const uint64_t nameLength = ReadLittle(&notes[at], 4);
        const uint64_t descLength = ReadLittle(&notes[at + 4], 4);
        const uint64_t type = ReadLittle(&notes[at + 8], 4);
        // Both parts are padded to 4 bytes, so a 9-byte name takes up 12. The sum is done in 64
        // bits, where a length close to 2^32 cannot round up to 0.
        const uint64_t namePadded = (nameLength + 3) & ~uint64_t{3};
        const uint64_t descPadded = (descLength + 3) & ~uint64_t{3};
        const uint64_t left = notes.size() - at - 12;
        // Keeps `at` within the buffer, which the subtraction in the loop condition relies on. A
        // note that overruns ends this section only; the caller goes on to the next.
        if (namePadded > left || descPadded > left - namePadded) return false;
        const unsigned char* name = &notes[at + 12];
        const unsigned char* desc = name + namePadded;
        if (nameLength == nameSize && std::memcmp(name, FILE_VERSION_NOTE_NAME, nameSize) == 0 &&
            type == FILE_VERSION_NOTE_TYPE && descLength >= 8) {
            version.major = static_cast<uint16_t>(ReadLittle(desc, 2));
            version.minor = static_cast<uint16_t>(ReadLittle(desc + 2, 2));
            version.build = static_cast<uint16_t>(ReadLittle(desc + 4, 2));
            version.revision = static_cast<uint16_t>(ReadLittle(desc + 6, 2));
            return true;
        }
        at += static_cast<size_t>(12 + namePadded + descPadded);
    }
    return false;
}

}  // namespace

bool GetFileVersion(const std::string& path, FileVersion& version) {
    ElfFile file;
    if (!file.Open(path)) return false;
    unsigned char ident[16];
    if (!file.ReadAt(0, ident, sizeof(ident)) || std::memcmp(ident,
                                                             "\x7F"
                                                             "ELF",
                                                             4) != 0)
        return false;
    const bool is64 = ident[4] == 2;
    if ((ident[4] != 1 && !is64) || ident[5] != 1) return false;  // little-endian only

    // Where the section headers are, in the two layouts.
    unsigned char header[64];
    const size_t headerSize = is64 ? 64 : 52;
    if (!file.ReadAt(0, header, headerSize)) return false;
    const uint64_t sectionOffset = is64 ? ReadLittle(header + 40, 8) : ReadLittle(header + 32, 4);
    const uint64_t entrySize = ReadLittle(header + (is64 ? 58 : 46), 2);
    const uint64_t sectionCount = ReadLittle(header + (is64 ? 60 : 48), 2);
    const uint64_t minimumEntry = is64 ? 64 : 40;
    // A larger entry size is accepted: it serves as the step between headers, while only the known
    // part of each is read.
    if (sectionOffset == 0 || sectionCount == 0 || sectionCount >= kMaxSections || entrySize < minimumEntry) {
        return false;
    }

    for (uint64_t i = 0; i < sectionCount; ++i) {
        unsigned char section[64];
        if (!file.ReadAt(sectionOffset + i * entrySize, section, static_cast<size_t>(minimumEntry)))
            return false;
        if (ReadLittle(section + 4, 4) != kSectionTypeNote) continue;
        const uint64_t offset = is64 ? ReadLittle(section + 24, 8) : ReadLittle(section + 16, 4);
        const uint64_t size = is64 ? ReadLittle(section + 32, 8) : ReadLittle(section + 20, 4);
        // A note section that is too large or cannot be read is skipped, whereas an unreadable
        // section header ends the whole search.
        if (size > kMaxNoteSection) continue;
        std::vector<unsigned char> notes(static_cast<size_t>(size));
        if (!file.ReadAt(offset, notes.data(), notes.size())) continue;
        if (FindVersionNote(notes, version)) return true;
    }
    return false;
}

}  // namespace Bootstrapper
