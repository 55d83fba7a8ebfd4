// The text crash report: its file, its header and sections, and the writer of the crash path.
#include "foundation/crash/CrashReport.h"

#include <cstring>

#include "foundation/crash/CrashRecord.h"
#include "foundation/crash/CrashText.h"
#include "foundation/crash/ModuleList.h"
#include "foundation/crash/StackWalk.h"
#include "platform/crash/Signals.h"
#include "platform/crash/Unwind.h"

namespace Veltrane::Debug {
namespace {

// Days from civil date, after the well-known proleptic Gregorian algorithm.
void CivilFromDays(int64_t z, int* year, int* month, int* day) {
    // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March the leap day comes
    // last and month lengths follow one formula. For z = 0 this gives 719468, era 4, day 135080 of
    // the era, year 369 of the era and day 306 of that year, which comes out as 1 January 1970.
    z += 719468;
    // Division truncates towards zero, so negative days are shifted first to round down; doe then
    // stays within 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Five months from March on hold 153 days, so mp counts months with March as 0. Day 306 gives
    // 1532 / 153 = 10, which is January and belongs to the next calendar year.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(y + (m <= 2));
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
}

char g_textReportPath[260];
// Set by the first report that gets a file; the heading is skipped from then on.
bool g_headWritten = false;

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

void WriteFrames(InspectorReport& report, const CapturedFrame* frames, size_t count) {
    char line[InspectorReport::kMaxLine];
    for (size_t i = 0; i < count; ++i) {
        DescribeFrame(frames[i], line, sizeof(line));
        report.Line(line);
    }
}

}  // namespace

void InspectorReport::Printf(const char* format, ...) {
    // Room for kMaxLine characters plus CR LF. The CR overwrites the terminator, which is not
    // needed because Raw is given the length.
    char line[kMaxLine + 3];
    va_list args;
    va_start(args, format);
    size_t n = FormatTextV(line, kMaxLine + 1, format, args);
    va_end(args);
    line[n++] = '\r';
    line[n++] = '\n';
    Raw(line, n);
}

// Writes "<name:>", the text and "<:name>", each on lines of its own; a null text gives an empty
// section.
void InspectorReport::Section(const char* name, const char* text) {
    BeginSection(name);
    Raw(text ? text : "");
    EndSection(name);
}

void InspectorReport::BeginSection(const char* name) {
    Raw("<");
    Raw(name);
    Raw(":>\r\n");
}

// The leading CR LF puts the closing tag on a new line even when the text has no line end.
void InspectorReport::EndSection(const char* name) {
    Raw("\r\n<:");
    Raw(name);
    Raw(">\r\n\r\n");
}

void InspectorReport::Line(const char* text) {
    Raw(text ? text : "");
    Raw("\r\n", 2);
}

// The first failed write clears m_ok and all later output is dropped, so the report ends there and
// has no gap in the middle.
void InspectorReport::Raw(const char* data, size_t size) {
    if (m_fd < 0 || !m_ok) return;
    if (!platform::crash::WriteAll(m_fd, data, size)) m_ok = false;
}

void InspectorReport::Raw(const char* text) {
    Raw(text, strlen(text));
}

CrashEnvironment& Environment() {
    static CrashEnvironment env;
    return env;
}

// Splits the program path at its last slash: "/opt/app/tool.bin" gives the folder "/opt/app/" and
// the name "tool".
void ReadEnvironment(CrashEnvironment* env) {
    // Whatever cannot be read below stays an empty text, which is why the path query's result can
    // be ignored.
    memset(env, 0, sizeof(*env));
    (void)platform::unwind::ExecutablePath(env->programPath, sizeof(env->programPath));
    const char* slash = strrchr(env->programPath, '/');
    const char* file = slash ? slash + 1 : env->programPath;
    const size_t folderLen = static_cast<size_t>(file - env->programPath);
    // A folder that does not fit is left empty, not cut to a different path.
    if (folderLen < sizeof(env->exeFolder)) {
        memcpy(env->exeFolder, env->programPath, folderLen);
        env->exeFolder[folderLen] = '\0';
    }
    CopyText(env->exeName, sizeof(env->exeName), file);
    if (char* dot = strrchr(env->exeName, '.')) {
        // A name that starts with its only dot is kept whole, as it would otherwise become empty.
        if (dot != env->exeName) *dot = '\0';
    }
    if (!platform::crash::QueryUserName(env->userName, sizeof(env->userName))) {
        CopyText(env->userName, sizeof(env->userName), "<unknown>");
    }
    if (!platform::crash::QueryComputerName(env->computerName, sizeof(env->computerName))) {
        CopyText(env->computerName, sizeof(env->computerName), "<unknown>");
    }
    env->utcOffsetSeconds = platform::crash::LocalUtcOffsetSeconds();
}

// Adds the offset to the UTC time and splits the sum into days and a remainder within the day.
CivilTime LocalTimeOf(int64_t utcMillis, int64_t utcOffsetSeconds) {
    const int64_t ms = utcMillis + utcOffsetSeconds * 1000;
    int64_t days = ms / 86400000;
    int64_t rest = ms % 86400000;
    // Times before 1970 leave a negative remainder. For -1 ms, days is 0 and rest is -1; the
    // correction makes them -1 and 86399999, which is 23:59:59.999 on 31 December 1969.
    if (rest < 0) {
        rest += 86400000;
        --days;
    }
    CivilTime t{};
    CivilFromDays(days, &t.year, &t.month, &t.day);
    t.hour = static_cast<int>(rest / 3600000);
    t.minute = static_cast<int>(rest / 60000 % 60);
    t.second = static_cast<int>(rest / 1000 % 60);
    t.millis = static_cast<int>(rest % 1000);
    return t;
}

CivilTime& ReportTime() {
    static CivilTime time;
    return time;
}

const char* TextReportPath() {
    return g_textReportPath;
}

// Tries "stem" + tail, then "stem-2" up to "stem-100". On success the caller owns the descriptor
// and out holds the path; on failure the result is -1 and out is empty, unless its capacity is 0.
int CreateUniqueFile(const char* folder, const char* stem, const char* tail, char* out, size_t capacity) {
    constexpr int kMaxTries = 100;
    if (capacity == 0) return -1;
    out[0] = '\0';
    if (!folder || !folder[0]) return -1;
    for (int n = 1; n <= kMaxTries; ++n) {
        const size_t length = n == 1 ? FormatText(out, capacity, "%s/%s%s", folder, stem, tail)
                                     : FormatText(out, capacity, "%s/%s-%d%s", folder, stem, n, tail);
        // A name that fills the buffer exactly cannot be told from a cut one, so it is refused
        // too.
        if (length + 1 >= capacity) break;  // cut short: not the name it stands for
        bool exists = false;
        const int fd = platform::crash::CreateNewFile(out, &exists);
        if (fd >= 0) return fd;
        // Only a taken name is worth another number; other failures end the search.
        if (!exists) break;
    }
    out[0] = '\0';
    return -1;
}

// A record with exception pointers is named a crash, one without an error: the time stamp followed
// by " Crash.txt" or " Error.txt".
int CreateReportFile(const ErrorRecord& record, const char* extension, char* out, size_t capacity) {
    char tail[32];
    FormatText(tail, sizeof(tail), " %s.%s", record.state.exceptionPointers ? "Crash" : "Error", extension);
    return CreateUniqueFile(record.reportFolder, record.timeStamp, tail, out, capacity);
}

// Goes from the heading through the error text and the sections to threads and modules, writing
// each part as it is formatted. Without a file nothing is written and TextReportPath gives an
// empty text.
void WriteInspectorReport(ErrorRecord* record) {
    const int fd = CreateReportFile(*record, "txt", g_textReportPath, sizeof(g_textReportPath));
    if (fd < 0) return;
    InspectorReport report(fd);
    const ReportConfig& config = CrashConfig();
    const CrashEnvironment& env = Environment();

    char title[200];
    FormatReportTitle(title, sizeof(title));
    if (!g_headWritten) {
        g_headWritten = true;
        char rule[79];
        memset(rule, '=', 78);
        rule[78] = '\0';
        report.Line(rule);
        report.Line(title);
        report.Line("");
        report.Printf("%-10s%s", "Exe:", record->programPath);
        const CivilTime& t = ReportTime();
        // Hours 0 and 12 both show as 12, and 13 shows as 1; the A or P is chosen from the 24-hour
        // value.
        const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
        // The range test keeps a month of 0, for example, from indexing before the table.
        const char* month = t.month >= 1 && t.month <= 12 ? kMonths[t.month - 1] : "???";
        report.Printf("%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", month, t.day, t.year, hour12,
                      t.minute, t.second, t.millis, t.hour < 12 ? 'A' : 'P');
        report.Printf("%-10s%s", "User:", env.userName[0] ? env.userName : "<unknown>");
        report.Printf("%-10s%s", "Computer:", env.computerName[0] ? env.computerName : "<unknown>");
        // Refills only the 78 characters, so the terminator set above still ends the rule.
        memset(rule, '-', 78);
        report.Line(rule);
    }

    // The critical-error text with bare LFs made CR LF.
    report.Raw("\r\n", 2);
    const char* text = record->criticalError;
    // Bounded by the buffer, so a text without a terminator is not read past its end.
    const size_t len = strnlen(text, sizeof(record->criticalError));
    for (size_t i = 0; i < len; ++i) {
        // An LF that already follows a CR is left alone: "a\nb" gains a CR, "a\r\nb" does not.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) report.Raw("\r", 1);
        report.Raw(&text[i], 1);
    }
    // Ends an empty or unfinished last line, so that the first section tag starts on its own line.
    if (len == 0 || text[len - 1] != '\n') report.Raw("\r\n", 2);

    report.Section("Application", config.application);
    report.Line("");
    char number[16];
    FormatText(number, sizeof(number), "%d", config.inspectorProjectId);
    report.Section("Inspector.ProjectId", number);
    report.Section("Inspector.BuildNumber", config.inspectorBuildNumber);
    report.Section("Inspector.Module", config.module);
    report.Section("Inspector.Platform", config.platform);
    report.Section("Inspector.Priority", config.priority);
    report.Section("Inspector.Summary", record->summary);

    // The crashing thread's stack.
    const size_t frameCount = record->state.frameCount < 50 ? record->state.frameCount : 50;
    report.BeginSection("Inspector.Assertion");
    WriteFrames(report, record->state.frames, frameCount);
    report.EndSection("Inspector.Assertion");
    report.BeginSection("Inspector.HashBlock");
    report.Raw("DBG-OPTIONS<FunctionsOnly>\r\n");
    char line[InspectorReport::kMaxLine];
    for (size_t i = 0; i < frameCount; ++i) {
        DescribeFrameAddress(record->state.frames[i], line, sizeof(line));
        report.Line(line);
    }
    report.Raw("DBG-OPTIONS<>\r\n");
    report.EndSection("Inspector.HashBlock");

    // Every thread.
    size_t threadCount = 0;
    const CapturedThreadState* threads = CrashThreads(*record, &threadCount);
    if (threadCount > 100) threadCount = 100;
    report.Line("");
    report.Printf("Showing %d threads...", static_cast<int>(threadCount));
    report.Line("======================");
    report.Line("");
    for (size_t i = 0; i < threadCount; ++i) {
        report.Line("");
        report.Printf("Thread %d/%d - Thread Id: %d", static_cast<int>(i + 1), static_cast<int>(threadCount),
                      static_cast<int>(threads[i].threadId));
        report.Line("======================");
        report.Line("");
        // CrashThreads keeps the state of the first record it was given, so the crashing thread is
        // printed from this record instead.
        const CapturedThreadState& t =
            threads[i].threadId == record->state.threadId ? record->state : threads[i];
        // When the capture failure has been written for a thread, there are no frames to list.
        if (WriteCaptureFailure(&report, t)) continue;
        // The count is held to the limit of the frame array before it is walked.
        WriteFrames(report, t.frames, t.frameCount < kMaxStateFrames ? t.frameCount : kMaxStateFrames);
    }

    // Modules.
    size_t moduleCount = 0;
    const ModuleRecord* modules = CrashModules(&moduleCount);
    report.BeginSection("Inspector.DebugModules");
    for (size_t i = 0; i < moduleCount; ++i) {
        FormatModuleLine(modules[i], line, sizeof(line));
        report.Line(line);
    }
    report.EndSection("Inspector.DebugModules");

    report.Line("");
    WriteReportSections(&report, kCrashReportSections, &record->state);
    // Closed last, because the sections above still write through this descriptor.
    platform::crash::CloseFile(fd);
}

}  // namespace Veltrane::Debug
