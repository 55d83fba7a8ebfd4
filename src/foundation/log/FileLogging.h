// Logging into a dated file, and removing old log files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qmch::log {

// Enables logging and adds a file sink on `folder` joined with the dated form of `fileName`. The folder
// must exist; when the file cannot be created the run logs nowhere, without a report.
void InitializeFileLogging(const std::string& folder, const std::string& fileName);

// "name.log" -> "name-YYYYMMDDTHHMMSS.ffffff.log" (the current UTC time); the stamp goes before the last
// ".", or at the end of a name without one.
std::string MakeDatedFileName(const std::string& fileName);

// One log file found by the rotation.
struct LogFileRecord {
    int64_t lastWriteMicroseconds;  // UTC, since 1970
    std::string fileName;
    std::string path;
};

// Oldest first: by last-write time, then by file name.
struct LogFileRecordLess {
    bool operator()(const LogFileRecord& a, const LogFileRecord& b) const;
};

// Deletes the ".log" files of `folder` (not recursive) whose names start with one of the prefixes (both
// tests ignore case) and that are older than 14 days, and of each prefix all but the newest 15. Each
// deletion is logged first ("Removing old/extra log file: " and the path). Errors are swallowed.
void RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes);

}  // namespace qmch::log
