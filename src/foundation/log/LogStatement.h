// Scoped log statements: text streamed into one, and its record written when it ends.
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string_view>
#include <type_traits>

#include "foundation/log/Entry.h"
#include "foundation/log/LogSource.h"
#include "foundation/time/Time.h"

namespace qmch::log {

// The calling thread's context value: copied into each record and written back after dispatch.
struct ThreadState {
    int context = 0;
};

// The calling thread's state, made on first use.
ThreadState& GetThreadState();

// The current UTC time as "YYYY-MM-DD HH:MM:SS.ffffff", in a buffer of the calling thread (26 characters
// and the terminator) that the next call overwrites.
const char* GetTimestampText();

// Writes `time` as "YYYY-MM-DD HH:MM:SS.ffffff" (UTC) onto the stream.
void FormatTimestamp(std::ostream& stream, Veltrane::Time::Timestamp time);

// The calling thread's id in lower-case hexadecimal, or "{Not-any-thread}" for id 0, in a buffer of the
// calling thread.
const char* GetThreadIdText();

namespace detail {
// What a statement works in: its record and, only when needed, a string stream. Each thread keeps the
// ones its finished statements leave, so a steady stream of statements allocates nothing.
struct StatementScratch {
    Entry entry;
    std::unique_ptr<std::ostringstream> stream;
};
}  // namespace detail

// One statement: the record is built when it begins (time, thread, source, level) and dispatched to the
// sinks, on this thread, when it ends. Use it through QMCH_LOG so that no text is built for a level the
// source does not write. Text, strings, characters and integers are appended directly; the first value of
// any other kind, or a manipulator, moves the rest of the statement onto a standard string stream, so the
// text is always what the stream insertions would give.
class LogStatement {
public:
    LogStatement(const LogSource& source, Level level);
    ~LogStatement();
    LogStatement(const LogStatement&) = delete;
    LogStatement& operator=(const LogStatement&) = delete;

    template <typename ValueT>
    LogStatement& operator<<(const ValueT& value) {
        if constexpr (std::is_same_v<ValueT, char> || std::is_same_v<ValueT, signed char> ||
                      std::is_same_v<ValueT, unsigned char>) {
            if (!m_streaming) {
                m_scratch->entry.message.push_back(static_cast<char>(value));
                return *this;
            }
        } else if constexpr (std::is_same_v<ValueT, bool>) {
            if (!m_streaming) {
                m_scratch->entry.message.push_back(value ? '1' : '0');
                return *this;
            }
        } else if constexpr (std::is_integral_v<ValueT> && sizeof(ValueT) <= sizeof(long long)) {
            if (!m_streaming) {
                AppendInteger(
                    static_cast<std::conditional_t<std::is_signed_v<ValueT>, long long, unsigned long long>>(
                        value));
                return *this;
            }
        } else if constexpr (std::is_convertible_v<const ValueT&, std::string_view> &&
                             !std::is_convertible_v<const ValueT&, const char*>) {
            if (!m_streaming) {
                m_scratch->entry.message.append(std::string_view(value));
                return *this;
            }
        }
        Stream() << value;
        return *this;
    }
    // A null C string is written as "(null)".
    LogStatement& operator<<(const char* text);
    LogStatement& operator<<(char* text) { return *this << static_cast<const char*>(text); }
    LogStatement& operator<<(std::ostream& (*manipulator)(std::ostream&));
    LogStatement& operator<<(std::ios_base& (*manipulator)(std::ios_base&));

private:
    void AppendInteger(long long value);
    void AppendInteger(unsigned long long value);
    std::ostream& Stream();

    ThreadState* m_state;
    detail::StatementScratch* m_scratch;
    bool m_streaming = false;
};

}  // namespace qmch::log

// QMCH_LOG(source, level) << "text" << value;
#define QMCH_LOG(source, level)          \
    if ((source).GetLevel() > (level)) { \
    } else                               \
        ::qmch::log::LogStatement((source), (level))
