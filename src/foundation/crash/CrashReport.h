// The text crash report: the report file's line and section forms, the process facts it shows, and the
// report writer of the crash path.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "foundation/crash/CrashText.h"

namespace Veltrane::Debug {

struct ErrorRecord;

// A report over an open file: each Printf line ends in CR LF.
class InspectorReport : public ILogWriter {
public:
    static constexpr size_t kMaxLine = kMaxReportLine;

    explicit InspectorReport(int fd) : m_fd(fd) {}
    void Printf(const char* format, ...) override __attribute__((format(printf, 2, 3)));
    // "<name:>" CR LF, text, CR LF, "<:name>" CR LF CR LF.
    void Section(const char* name, const char* text);
    // The text and CR LF.
    void Line(const char* text);
    // The two halves of Section, for a text written in pieces between them.
    void BeginSection(const char* name);
    void EndSection(const char* name);
    // Bytes as they are.
    void Raw(const char* data, size_t size);
    void Raw(const char* text);
    bool ok() const { return m_ok; }

private:
    int m_fd;
    bool m_ok = true;
};

// What the crash path needs of the process, read when the handler is installed (none of it can be read
// safely inside a signal handler).
struct CrashEnvironment {
    char programPath[260];
    char exeFolder[260];  // with its trailing separator
    char exeName[64];     // without extension
    char userName[128];
    char computerName[256];
    int64_t utcOffsetSeconds;
};
CrashEnvironment& Environment();
// Fills the environment from the running process (not signal-safe).
void ReadEnvironment(CrashEnvironment* env);

struct CivilTime {
    int year, month, day, hour, minute, second, millis;
};
// Local time of a UTC instant, with the offset read at installation.
CivilTime LocalTimeOf(int64_t utcMillis, int64_t utcOffsetSeconds);
// The time of the report being written (set by ReportFatalError).
CivilTime& ReportTime();

// The crash path's first writer: the text report "<stamp> Crash.txt" in the report folder.
void WriteInspectorReport(ErrorRecord* record);

// Path of the text report once written, else empty.
const char* TextReportPath();

// Creates a new file "<folder>/<stem><tail>", or "<folder>/<stem>-2<tail>" and on while the name is taken:
// never a file that was there before, nor through a link, and private to the user. The path lands in `out`
// (empty on failure); answers the descriptor or -1.
int CreateUniqueFile(const char* folder, const char* stem, const char* tail, char* out, size_t capacity);

// The report file "<stamp> <kind>.<ext>" of the record (CreateUniqueFile in its report folder); -1 when the
// record has no report folder or no name could be made.
int CreateReportFile(const ErrorRecord& record, const char* extension, char* out, size_t capacity);

}  // namespace Veltrane::Debug
