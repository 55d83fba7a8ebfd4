// Extraction of an archive into a folder through temporary names, put in place in one step, and the
// check of an extracted tree against the archive.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bootstrapper/update/UpdateReports.h"
#include "tessary/api/Enumerator.h"
#include "tessary/archive/TsrArchive.h"

namespace Bootstrapper {

class ControllerPort;

struct ExtractionRecord {
    std::string root;
    Veltrane::Tessary::ArchiveHandle archive = 0;
    ControllerPort* controller = nullptr;
    int32_t extractedFileCount = 0;
};

// What the extractor does to the disk, replaceable so tests can fail or stop it at chosen points.
struct ExtractorHooks {
    // Renames without replacing an existing target.
    std::function<bool(const std::string& from, const std::string& to)> rename;
    // Free bytes on the volume of a folder.
    std::function<uint64_t(const std::string& folder)> freeSpace;
    // Removes a file, or a folder with its contents.
    std::function<bool(const std::string& path)> remove;
    std::function<void(uint32_t milliseconds)> sleep;
    // Called after each piece of a file is written.
    std::function<void(const std::string& path, uint64_t written)> onWritten;
};
ExtractorHooks DefaultExtractorHooks();

// Splits an entry name at "/" and "\"; false for an empty name, an absolute one, or one with an empty,
// ".", ".." or drive component.
bool SplitEntryName(const std::string& name, std::vector<std::string>& components);
// Where an entry is written before the tree is put in place: its first component with ".temp" appended;
// false for a name SplitEntryName refuses.
bool MakeTemporaryPath(const std::string& root, const std::string& entry, std::string& path);

// Extracts the archive (or the view of `subPath`) into the root. True when the tree is in place, false
// when the user quit first; throws BootstrapperException 12, 50-55 or 73.
bool ExtractArchive(ExtractionRecord& record, const std::string& subPath, UpdateReports& reports,
                    const ExtractorHooks& hooks = DefaultExtractorHooks());
// Whether every file and folder of the archive is present and intact under the root; false when the user
// quit.
bool VerifyExtraction(ExtractionRecord& record, Veltrane::Tessary::Enumerator* enumerator,
                      UpdateReports& reports);
// Replaces the record's archive by the view of `subPath` when it is not empty, then opens an enumerator
// over files and folders.
bool OpenExtractionEnumerator(ExtractionRecord& record, const std::string& subPath,
                              Veltrane::Tessary::Enumerator** out);

// Brings a root whose earlier extraction was stopped back to one complete tree, touching only the
// top-level names given: a put-in-place that had begun is finished, otherwise the ".temp" entries go.
void RecoverInterruptedExtraction(const std::string& root, const std::vector<std::string>& topNames,
                                  const ExtractorHooks& hooks = DefaultExtractorHooks());

}  // namespace Bootstrapper
