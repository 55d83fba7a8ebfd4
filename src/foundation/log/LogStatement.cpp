// Log statements, their time stamps and thread texts.
#include "foundation/log/LogStatement.h"

#include <charconv>
#include <climits>
#include <vector>

#include "foundation/log/LogSinkRegistry.h"
#include "platform/thread/Thread.h"

namespace qmch::log {

namespace {

constexpr size_t kTimestampSize = 27;  // 26 characters and the terminator
constexpr size_t kThreadTextSize = 65;

// Writes `value` as exactly `digits` decimal digits (zero-padded, cut to its lowest digits).
char* PutDigits(char* out, long long value, int digits) {
    if (value < 0) value = 0;
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + digits;
}

// "YYYY-MM-DD HH:MM:SS.ffffff" and a terminator into 27 bytes.
void FormatTimestampText(char* out, Veltrane::Time::Timestamp time) {
    const Veltrane::Time::Calendar c = Veltrane::Time::ToCalendar(time);
    char* p = PutDigits(out, c.year, 4);
    *p++ = '-';
    p = PutDigits(p, c.month, 2);
    *p++ = '-';
    p = PutDigits(p, c.day, 2);
    *p++ = ' ';
    p = PutDigits(p, c.hour, 2);
    *p++ = ':';
    p = PutDigits(p, c.minute, 2);
    *p++ = ':';
    p = PutDigits(p, c.second, 2);
    *p++ = '.';
    p = PutDigits(p, c.nanosecond / 1000, 6);
    *p = '\0';
}

// The scratch areas a thread's finished statements left. Statements may nest (a value streamed into one
// may itself log), hence a list rather than one area.
struct ScratchCache {
    std::vector<std::unique_ptr<detail::StatementScratch>> free;
    ~ScratchCache() { s_destroyed = true; }
    static thread_local bool s_destroyed;  // set once the thread's cache is gone (thread exit)
};
thread_local bool ScratchCache::s_destroyed = false;

ScratchCache& Cache() {
    thread_local ScratchCache cache;
    return cache;
}

detail::StatementScratch* TakeScratch() {
    if (!ScratchCache::s_destroyed) {
        auto& free = Cache().free;
        if (!free.empty()) {
            detail::StatementScratch* scratch = free.back().release();
            free.pop_back();
            return scratch;
        }
    }
    return new detail::StatementScratch();
}

void ReturnScratch(detail::StatementScratch* scratch) {
    std::unique_ptr<detail::StatementScratch> owned(scratch);
    if (ScratchCache::s_destroyed) return;
    auto& free = Cache().free;
    if (free.size() < 8) free.push_back(std::move(owned));
}

}  // namespace

ThreadState& GetThreadState() {
    thread_local ThreadState state;
    return state;
}

const char* GetTimestampText() {
    // Only the microseconds change within a second: the calendar is worked out once per second.
    thread_local char buffer[kTimestampSize];
    thread_local long long bufferSecond = LLONG_MIN;
    const Veltrane::Time::Timestamp now = Veltrane::Time::GetSystemTime();
    long long second = now / 1000000000;
    long long nanosecond = now % 1000000000;
    if (nanosecond < 0) {
        nanosecond += 1000000000;
        --second;
    }
    if (second != bufferSecond) {
        FormatTimestampText(buffer, now);
        bufferSecond = second;
    } else {
        PutDigits(buffer + 20, nanosecond / 1000, 6);
    }
    return buffer;
}

void FormatTimestamp(std::ostream& stream, Veltrane::Time::Timestamp time) {
    char buffer[kTimestampSize];
    FormatTimestampText(buffer, time);
    stream << buffer;
}

const char* GetThreadIdText() {
    // A thread's id never changes: worked out once per thread.
    thread_local char buffer[kThreadTextSize];
    thread_local bool known = false;
    if (!known) {
        static const char kHex[] = "0123456789abcdef";
        uint32_t id = platform::thread::CurrentId();
        if (id == 0) return "{Not-any-thread}";
        char digits[8];
        int n = 0;
        while (id != 0) {
            digits[n++] = kHex[id & 0xF];
            id >>= 4;
        }
        for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
        buffer[n] = '\0';
        known = true;
    }
    return buffer;
}

LogStatement::LogStatement(const LogSource& source, Level level)
    : m_state(IsLoggingEnabled() ? &GetThreadState() : nullptr), m_scratch(TakeScratch()) {
    Entry& entry = m_scratch->entry;
    // A scratch area never leaves its thread, so the thread text it holds is already this thread's.
    if (entry.thread.empty()) entry.thread.assign(GetThreadIdText());
    entry.source.assign(source.GetName(), source.GetNameLength());
    entry.timestamp.assign(GetTimestampText(), kTimestampSize - 1);
    entry.level = level;
    entry.file.clear();
    entry.line = 0;
    entry.message.clear();
    entry.context = m_state != nullptr ? m_state->context : source.GetInitialContext();
}

LogStatement::~LogStatement() {
    Entry& entry = m_scratch->entry;
    if (m_streaming) {
        entry.message.append(m_scratch->stream->view());
        // Forget what the statement did to the stream's text, format and state.
        static const std::ostringstream pristine;
        std::ostringstream& stream = *m_scratch->stream;
        stream.str(std::string());
        stream.clear();
        stream.flags(pristine.flags());
        stream.precision(pristine.precision());
        stream.width(0);
        stream.fill(pristine.fill());
    }
    LogSinkRegistry::Instance().Dispatch(entry);
    if (m_state != nullptr) m_state->context = entry.context;
    ReturnScratch(m_scratch);
}

std::ostream& LogStatement::Stream() {
    if (!m_streaming) {
        m_streaming = true;
        if (!m_scratch->stream) m_scratch->stream = std::make_unique<std::ostringstream>();
    }
    return *m_scratch->stream;
}

void LogStatement::AppendInteger(long long value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    m_scratch->entry.message.append(digits, result.ptr);
}

void LogStatement::AppendInteger(unsigned long long value) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    m_scratch->entry.message.append(digits, result.ptr);
}

LogStatement& LogStatement::operator<<(const char* text) {
    if (text == nullptr) text = "(null)";
    if (m_streaming) {
        *m_scratch->stream << text;
    } else {
        m_scratch->entry.message.append(text);
    }
    return *this;
}

LogStatement& LogStatement::operator<<(std::ostream& (*manipulator)(std::ostream&)) {
    Stream() << manipulator;
    return *this;
}

LogStatement& LogStatement::operator<<(std::ios_base& (*manipulator)(std::ios_base&)) {
    Stream() << manipulator;
    return *this;
}

}  // namespace qmch::log
