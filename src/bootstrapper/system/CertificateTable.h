// The certificate table of an executable: its entries (where the start-up data travels) and their reader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Bootstrapper {

// One entry of a certificate table.
struct CertificateEntry {
    int32_t dataOffset = 0;  // file offset of the entry's data
    int32_t dataSize = 0;
    uint16_t certificateType = 0;
    std::vector<uint8_t> data;
};

// Entry header: length (header included), revision, certificate type.
inline constexpr uint32_t CERTIFICATE_HEADER_SIZE = 8;
// The type of the entry that carries the start-up data.
inline constexpr uint16_t CERTIFICATE_TYPE_EMBEDDED_DATA = 5;
inline constexpr uint16_t CERTIFICATE_REVISION = 0x0200;

// Our own ELF programs carry their table as a trailer: the entries in the layout above, then a footer at the
// very end of the file: the magic, the file offset of the first entry and the table's size in bytes (both
// unsigned 32-bit, little-endian). tools/certtrailer appends it.
inline constexpr char CERTIFICATE_TRAILER_MAGIC[8] = {'V', 'L', 'T', 'C', 'E', 'R', 'T', '1'};
inline constexpr uint32_t CERTIFICATE_TRAILER_FOOTER_SIZE = 16;

// Reads the table of a PE/COFF image (through its data directory) or of one of our ELF programs (through
// the trailer's footer). Entries are kept up to the first fault; an entry whose length is shorter than its
// header or reaches past the table ends the walk. True when at least one entry was read; `reason` gets the
// text of what stopped the reading.
[[nodiscard]] bool ReadCertificateTable(const std::string& path, std::vector<CertificateEntry>& entries,
                                        std::string& reason);

// The data of the first entry of type 5 in the file's table, as text up to its first zero byte (or the end
// of the entry); empty when there is none. When the table cannot be read the reason is logged (Debug).
std::string GetEmbeddedDataText(const std::string& path);
// The same for the running program.
std::string GetEmbeddedDataText();

}  // namespace Bootstrapper
