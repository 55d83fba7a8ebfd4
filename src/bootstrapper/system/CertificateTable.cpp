// Reading certificate tables from PE/COFF images and from the trailer of our own programs.
#include "bootstrapper/system/CertificateTable.h"

#include <cstdio>
#include <cstring>

#include "foundation/log/Log.h"
#include "platform/fs/Fs.h"
#include "platform/process/Proc.h"

namespace Bootstrapper {
namespace {

// Extracts the certificate entries attached to an executable, and the text carried by one type of
// entry. ReadCertificateTable looks at the first bytes of the file and finds the table through a
// footer at the end for ELF files, or through the NT headers for images with a DOS header. Both
// paths pass an offset and a size to ReadEntries, which walks the entries and copies their data.
// Problems are described in `reason`, which GetEmbeddedDataText logs when no entry could be read
// before it picks out the text.
constexpr uint16_t kDosSignature = 0x5A4D;
constexpr uint32_t kNtSignature = 0x4550;
constexpr size_t kDosHeaderSize = 64;
constexpr size_t kNtHeadersSize = 248;
// Made up of 4 bytes of signature, 20 of file header, 96 of optional header before the
// directories, and 4 entries of 8 bytes: 152.
constexpr size_t kCertificateDirectoryOffset = 152;  // data directory entry 4 of a 32-bit image

uint32_t Read32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint16_t Read16(const unsigned char* at) {
    return static_cast<uint16_t>(at[0] | at[1] << 8);
}

// A file opened for reading through the platform layer; positioned reads only.
class ReadOnlyFile {
public:
    uint32_t Open(const std::string& path) {
        platform::fs::OpenMode mode;
        mode.read = true;
        mode.shareRead = true;
        mode.shareWrite = true;
        mode.disposition = platform::fs::Disposition::OpenExisting;
        uint32_t error = platform::fs::Open(path.c_str(), mode, &m_fd);
        if (error != 0) return error;
        platform::fs::FileStatus status;
        // The handle is already stored in the object, so the destructor closes it even when this
        // call fails.
        error = platform::fs::StatHandle(m_fd, &status);
        m_size = status.size;
        return error;
    }
    ~ReadOnlyFile() {
        if (m_fd != platform::fs::kInvalidHandle) (void)platform::fs::Close(m_fd);
    }

    uint64_t Size() const { return m_size; }

    // The number of bytes read at `offset` (fewer at the end of the file or on an error).
    size_t ReadAt(uint64_t offset, void* buffer, size_t count) const {
        // One platform read may deliver less than was asked, so reading goes on until the count is
        // met or a read fails or yields nothing. Callers compare the result with the count they
        // wanted to notice a short read.
        size_t done = 0;
        while (done < count) {
            size_t got = 0;
            if (platform::fs::ReadAt(m_fd, static_cast<unsigned char*>(buffer) + done, count - done,
                                     offset + done, &got) != 0 ||
                got == 0) {
                break;
            }
            done += got;
        }
        return done;
    }

private:
    // Starting out invalid lets the destructor skip closing when no file was opened.
    int m_fd = platform::fs::kInvalidHandle;
    uint64_t m_size = 0;
};

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", value);
    return text;
}

// Walks the entries of a table that starts at `tableOffset` and holds `tableSize` bytes.
bool ReadEntries(const ReadOnlyFile& file, uint64_t tableOffset, uint64_t tableSize,
                 std::vector<CertificateEntry>& entries, std::string& reason) {
    uint64_t position = 0;
    while (position < tableSize) {
        unsigned char header[CERTIFICATE_HEADER_SIZE];
        const uint64_t headerOffset = tableOffset + position;
        if (file.ReadAt(headerOffset, header, sizeof(header)) != sizeof(header)) {
            reason = "Failed to read certificate header from file";
            // Leaving the loop instead of returning keeps the entries already read. The result can
            // therefore be true while `reason` describes a later entry that failed.
            break;
        }
        // The stored length covers header and data together. With 40 bytes in the table and an
        // entry at 24, a length above 16 is refused.
        const uint32_t length = Read32(header);
        // A length shorter than the header would wrap round when the header is taken off, and one past the
        // table would read whatever follows it.
        if (length < CERTIFICATE_HEADER_SIZE || length > tableSize - position) {
            reason =
                "Certificate data is present, but invalid. Executable contents may have been modified after "
                "certificates were embedded. offset=" +
                std::to_string(headerOffset) +
                ", expected header size=" + std::to_string(CERTIFICATE_HEADER_SIZE) +
                ", parsed header size=" + std::to_string(length);
            break;
        }
        const uint64_t dataOffset = headerOffset + CERTIFICATE_HEADER_SIZE;
        const uint32_t dataSize = length - CERTIFICATE_HEADER_SIZE;
        // Checked against the file before anything is allocated for it.
        if (dataOffset > file.Size() || file.Size() - dataOffset < dataSize || dataOffset > INT32_MAX) {
            reason = "Failed to read certificate data from file at offset " + std::to_string(dataOffset);
            break;
        }
        CertificateEntry entry;
        entry.data.resize(dataSize);
        if (file.ReadAt(dataOffset, entry.data.data(), dataSize) != dataSize) {
            reason = "Failed to read certificate data from file at offset " + std::to_string(dataOffset);
            break;
        }
        // Offsets above INT32_MAX were refused before the data was read, so this cast keeps the
        // value.
        entry.dataOffset = static_cast<int32_t>(dataOffset);
        entry.dataSize = static_cast<int32_t>(dataSize);
        entry.certificateType = Read16(header + 6);
        entries.push_back(std::move(entry));
        // The length is at least the header size, so the position moves forward on each pass and
        // the loop ends.
        position += length;
    }
    return !entries.empty();
}

bool ReadTrailer(const ReadOnlyFile& file, std::vector<CertificateEntry>& entries, std::string& reason) {
    unsigned char footer[CERTIFICATE_TRAILER_FOOTER_SIZE];
    const uint64_t size = file.Size();
    // The size test comes first because the subtraction after it would wrap for a file smaller
    // than the footer.
    if (size < sizeof(footer) ||
        file.ReadAt(size - sizeof(footer), footer, sizeof(footer)) != sizeof(footer) ||
        std::memcmp(footer, CERTIFICATE_TRAILER_MAGIC, sizeof(CERTIFICATE_TRAILER_MAGIC)) != 0) {
        reason = "File does not contain any certificates";
        return false;
    }
    // Widened to 64 bits, so adding positions to the offset in ReadEntries cannot wrap at 32 bits.
    const uint64_t tableOffset = Read32(footer + 8);
    const uint64_t tableSize = Read32(footer + 12);
    if (tableOffset == 0 || tableSize == 0) {
        reason = "File does not contain any certificates";
        return false;
    }
    // The table must end before the footer starts: with 1000 bytes ahead of the footer, a table at
    // 900 may hold at most 100. The offset is tested first so that the second subtraction cannot
    // wrap.
    if (tableOffset > size - sizeof(footer) || tableSize > size - sizeof(footer) - tableOffset) {
        reason = "Failed to seek to certificate data directory in file";
        return false;
    }
    return ReadEntries(file, tableOffset, tableSize, entries, reason);
}

}  // namespace

bool ReadCertificateTable(const std::string& path, std::vector<CertificateEntry>& entries,
                          std::string& reason) {
    // Both outputs are reset first, so results from an earlier call never mix with this one.
    entries.clear();
    reason.clear();
    ReadOnlyFile file;
    if (const uint32_t error = file.Open(path); error != 0) {
        reason = "Failed to open file for read. file=" + path + ", error=" + std::to_string(error);
        return false;
    }
    unsigned char dos[kDosHeaderSize];
    // A short read is not refused yet, because four bytes are enough to recognise an ELF file.
    const size_t dosRead = file.ReadAt(0, dos, sizeof(dos));
    // The literal is split because a hex escape takes in all hex digits that follow, and the E
    // would become part of it.
    if (dosRead >= 4 && std::memcmp(dos,
                                    "\x7F"
                                    "ELF",
                                    4) == 0)
        return ReadTrailer(file, entries, reason);
    // From here on the whole 64-byte header is needed, since the NT header offset sits in its last
    // four bytes.
    if (dosRead != sizeof(dos) || Read16(dos) != kDosSignature) {
        reason = "Failed to read DOS header in file";
        return false;
    }
    const uint32_t ntOffset = Read32(dos + 60);
    if (ntOffset > file.Size()) {
        reason = "Failed to seek to NT header section";
        return false;
    }
    unsigned char nt[kNtHeadersSize];
    // All 248 bytes must be present, which also covers the directory entry read below at 152 to
    // 159.
    if (file.ReadAt(ntOffset, nt, sizeof(nt)) != sizeof(nt)) {
        reason = "Failed to read NT header from file";
        return false;
    }
    if (const uint32_t signature = Read32(nt); signature != kNtSignature) {
        reason =
            "Header signature doesn't match expected value (expected: 0x4550, got: " + Hex(signature) + ")";
        return false;
    }
    // For this directory the first field is a position in the file, not an address in the loaded
    // image, so it is used without mapping through sections.
    const uint32_t tableOffset = Read32(nt + kCertificateDirectoryOffset);
    const uint32_t tableSize = Read32(nt + kCertificateDirectoryOffset + 4);
    if (tableOffset == 0 || tableSize == 0) {
        reason = "File does not contain any certificates";
        return false;
    }
    // Only the start is checked here; ReadEntries checks each entry's data against the file size.
    if (tableOffset > file.Size()) {
        reason = "Failed to seek to certificate data directory in file";
        return false;
    }
    return ReadEntries(file, tableOffset, tableSize, entries, reason);
}

std::string GetEmbeddedDataText(const std::string& path) {
    std::vector<CertificateEntry> entries;
    std::string reason;
    // After a failure the list is empty, so the loop below finds nothing and the answer is an
    // empty string.
    if (!ReadCertificateTable(path, entries, reason)) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_DEBUG)
            << "Failed to extract certificate information. reason=" << reason;
    }
    for (const CertificateEntry& entry : entries) {
        if (entry.certificateType != CERTIFICATE_TYPE_EMBEDDED_DATA) continue;
        // An empty first match ends the search with an empty text; later entries of the same type
        // are not tried.
        if (entry.data.empty()) return {};
        const auto* begin = reinterpret_cast<const char*>(entry.data.data());
        // The text ends at the first NUL, or at the end of the data when there is none: 16 bytes
        // holding "abc" and then zeros give three characters.
        const void* zero = std::memchr(begin, 0, entry.data.size());
        const size_t length =
            zero ? static_cast<size_t>(static_cast<const char*>(zero) - begin) : entry.data.size();
        return std::string(begin, length);
    }
    return {};
}

std::string GetEmbeddedDataText() {
    const std::string self = platform::proc::ExecutablePath();
    // An unknown program path is logged in the same wording as a failed open, and the caller gets
    // an empty string either way.
    if (self.empty()) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_DEBUG)
            << "Failed to extract certificate information. reason=Failed to open file for read. file=, "
               "error=2";
        return {};
    }
    return GetEmbeddedDataText(self);
}

}  // namespace Bootstrapper
