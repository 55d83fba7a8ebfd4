// Dated log files and their rotation. Like the file sink, this works on the disk directly rather than
// through the layered file system: logging must work before, and without, the rest of the foundation.
#include "foundation/log/FileLogging.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>

#include "foundation/log/LogSinkRegistry.h"
#include "foundation/log/LogStatement.h"
#include "foundation/log/Sink.h"
#include "foundation/time/Time.h"

namespace qmch::log {

namespace {

namespace fs = std::filesystem;

// The int64_t operand makes the whole product 64-bit; 1,209,600,000,000 would overflow an int.
constexpr int64_t kMaxAgeMicroseconds = int64_t{14} * 24 * 3600 * 1000000;
constexpr size_t kKeepPerPrefix = 15;
// Seconds from 1970-01-01 to 2000-01-01, the Timestamp's origin.
constexpr int64_t kUnixTo2000Seconds = 946684800;

// The Timestamp counts nanoseconds from 2000, while file times are compared in microseconds from
// 1970. A Timestamp of 0 therefore gives 946,684,800,000,000.
int64_t NowUnixMicroseconds() {
    const Veltrane::Time::Timestamp now = Veltrane::Time::GetSystemTime();
    return now / 1000 + kUnixTo2000Seconds * 1000000;
}

// Folds ASCII letters only, whatever the locale; other bytes are compared exactly.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// An empty prefix matches every name.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    }
    return true;
}

bool EndsWithNoCase(const std::string& text, const std::string& suffix) {
    // Also keeps the subtraction below from wrapping round when the name is shorter than the
    // suffix.
    if (suffix.size() > text.size()) return false;
    const size_t start = text.size() - suffix.size();
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (Lower(text[start + i]) != Lower(suffix[i])) return false;
    }
    return true;
}

// Fills from the right, so 7 in two digits gives "07". Higher digits that do not fit are dropped,
// and a negative value gives zeros. The buffer limits `digits` to 8.
void PutDigits(std::string& out, int value, int digits) {
    char buffer[8];
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = static_cast<char>('0' + (value < 0 ? 0 : value % 10));
        value /= 10;
    }
    out.append(buffer, static_cast<size_t>(digits));
}

// YYYYMMDDTHHMMSS.ffffff
std::string IsoBasicStamp(Veltrane::Time::Timestamp time) {
    const Veltrane::Time::Calendar c = Veltrane::Time::ToCalendar(time);
    std::string out;
    PutDigits(out, c.year, 4);
    PutDigits(out, c.month, 2);
    PutDigits(out, c.day, 2);
    out.push_back('T');
    PutDigits(out, c.hour, 2);
    PutDigits(out, c.minute, 2);
    PutDigits(out, c.second, 2);
    out.push_back('.');
    // Cuts nanoseconds down to microseconds without rounding: 123456789 gives "123456".
    PutDigits(out, c.nanosecond / 1000, 6);
    return out;
}

}  // namespace

std::string MakeDatedFileName(const std::string& fileName) {
    std::string stamp = IsoBasicStamp(Veltrane::Time::GetSystemTime());
    stamp.insert(stamp.begin(), '-');
    std::string dated = fileName;
    // Looked up before the stamp goes in, because the stamp contains a dot of its own. "a.b.log"
    // is split before ".log", so the result still ends in the extension that RemoveOldLogFiles
    // looks for.
    const size_t dot = dated.rfind('.');
    dated.insert(dot == std::string::npos ? dated.size() : dot, stamp);
    return dated;
}

// Each call adds another sink, so after a second call records go to both files.
void InitializeFileLogging(const std::string& folder, const std::string& fileName) {
    EnableLogging();
    // The stamp goes into the file's own name, never into a dotted folder name.
    const fs::path path = fs::path(folder) / MakeDatedFileName(fileName);
    AddSink(std::make_unique<FileSink>(path.string()));
}

// Write times are cut to whole seconds, so ties are likely. The name then decides, and for files
// with the same base name the fixed-width stamp sorts in time order.
bool LogFileRecordLess::operator()(const LogFileRecord& a, const LogFileRecord& b) const {
    if (a.lastWriteMicroseconds != b.lastWriteMicroseconds) {
        return a.lastWriteMicroseconds < b.lastWriteMicroseconds;
    }
    return a.fileName < b.fileName;
}

// Works in two passes: the listing sorts files into too old and per-prefix groups, and deletion
// starts only once the listing has ended without error. Files past the age limit do not count
// towards the 15 kept for a prefix.
void RemoveOldLogFiles(const std::string& folder, const std::vector<std::string>& prefixes) {
    const int64_t cutoff = NowUnixMicroseconds() - kMaxAgeMicroseconds;
    std::vector<LogFileRecord> doomed;
    std::map<size_t, std::vector<LogFileRecord>> groups;  // by prefix index

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;  // the listing failed: no deletions at all
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        if (!EndsWithNoCase(name, ".log")) continue;
        // The first matching prefix claims the file. With "app" listed before "app-net", files of
        // both names share one group and one allowance of 15.
        size_t prefix = 0;
        while (prefix < prefixes.size() && !StartsWithNoCase(name, prefixes[prefix])) ++prefix;
        if (prefix == prefixes.size()) continue;
        // The checks on a single file use their own error codes, so an unreadable entry is skipped
        // and does not end the listing through `ec`.
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        std::error_code timeError;
        const fs::file_time_type written = fs::last_write_time(path, timeError);
        if (timeError) continue;
        // The file clock's epoch depends on the library, so the time is converted to the system
        // clock, which counts from 1970 like the cutoff.
        const auto seconds = std::chrono::floor<std::chrono::seconds>(
            fs::file_time_type::clock::to_sys(written).time_since_epoch());
        LogFileRecord record{static_cast<int64_t>(seconds.count()) * 1000000, name, path.string()};
        if (record.lastWriteMicroseconds < cutoff) {
            doomed.push_back(std::move(record));
        } else {
            groups[prefix].push_back(std::move(record));
        }
    }
    // A failed increment turns the iterator into the end iterator, which ends the loop as if the
    // listing were complete. Only `ec` tells the two apart.
    if (ec) return;

    for (auto& [prefix, records] : groups) {
        // Besides sparing small groups, this keeps the subtraction below from wrapping round.
        if (records.size() <= kKeepPerPrefix) continue;
        std::sort(records.begin(), records.end(), LogFileRecordLess());
        // With 20 records, 5 are extra; after the sort these are indexes 0 to 4, the oldest.
        const size_t extra = records.size() - kKeepPerPrefix;
        for (size_t i = 0; i < extra; ++i) doomed.push_back(std::move(records[i]));
    }

    for (const LogFileRecord& record : doomed) {
        QMCH_LOG(GetMainSource(), LEVEL_DEBUG) << "Removing old/extra log file: " << record.path;
        std::error_code removeError;
        // The error code overload does not throw on a file that cannot be deleted, so the loop
        // goes on to the next one.
        fs::remove(record.path, removeError);
    }
}

}  // namespace qmch::log
