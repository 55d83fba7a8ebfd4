// Where log records go: the sink interface, the sink that drops everything, and the stream and file sinks.
#pragma once

#include <fstream>
#include <memory>
#include <ostream>
#include <string>

#include "foundation/log/Entry.h"

namespace qmch::log {

class Sink {
public:
    virtual ~Sink() = default;
    virtual void Write(const Entry& entry) = 0;
    virtual void Start() {}
    virtual void Stop() {}
    virtual void Flush() {}
    // What the registry calls for each record.
    virtual void Log(const Entry& entry) { Write(entry); }
};

class NullSink : public Sink {
public:
    void Write(const Entry&) override {}
};

// Writes each record as one line ended by CR LF and flushed at once, so a crash loses at most the line
// being written. The stream is the caller's.
class StreamSink : public Sink {
public:
    explicit StreamSink(std::ostream& stream) : m_stream(stream) {}
    ~StreamSink() override { Flush(); }
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    void Write(const Entry& entry) override;
    void Flush() override { m_stream.flush(); }

private:
    std::ostream& m_stream;
    std::string m_line;  // reused, so a steady stream of records allocates nothing here
};

// A log file, created (or truncated) when the sink is made. When the file cannot be opened, even at a
// second try, every record is dropped without a report: logging must never stop the program.
class FileSink : public Sink {
public:
    explicit FileSink(const std::string& path);
    ~FileSink() override;

    void Write(const Entry& entry) override { m_inner->Write(entry); }
    void Flush() override { m_inner->Flush(); }

    // Whether records reach a file (false when the open failed).
    [[nodiscard]] bool IsOpen() const { return m_file.is_open(); }

private:
    std::ofstream m_file;
    std::unique_ptr<Sink> m_inner;
};

}  // namespace qmch::log
