// Fuzz target: the certificate-table reader (PE images and our trailer) and the ELF version-note reader over
// an arbitrary file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrapper/system/CertificateTable.h"
#include "bootstrapper/system/FileVersion.h"
#include "platform/process/Proc.h"

// Writes the input to a temporary file, because the readers under test take a path, and runs them
// on it in turn. The process id in the name keeps parallel fuzzing processes apart, while runs
// within one process overwrite the same file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path =
        (std::filesystem::temp_directory_path() /
         ("veltrane-fuzz-executable-" + std::to_string(platform::proc::CurrentProcessId())))
            .string();
    {
        // The enclosing block closes the stream, so the bytes are flushed before a reader opens
        // the path.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::vector<Bootstrapper::CertificateEntry> entries;
    std::string reason;
    (void)Bootstrapper::ReadCertificateTable(path, entries, reason);
    for (const auto& entry : entries) {
        if (entry.data.size() != static_cast<size_t>(entry.dataSize)) __builtin_trap();
    }
    (void)Bootstrapper::GetEmbeddedDataText(path);
    Bootstrapper::FileVersion version;
    (void)Bootstrapper::GetFileVersion(path, version);
    return 0;
}
