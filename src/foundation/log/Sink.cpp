// Log sinks and the line format.
#include "foundation/log/Sink.h"

namespace qmch::log {

char LevelLetter(Level level) {
    static const char kLetters[] = "NDIWEF";
    return level >= 0 && level < static_cast<Level>(sizeof kLetters - 1) ? kLetters[level] : '?';
}

void FormatEntry(std::string& out, const Entry& entry) {
    out.push_back(LevelLetter(entry.level));
    out.push_back(' ');
    out.append(entry.timestamp);
    out.append(" [");
    out.append(entry.source);
    out.append("] {");
    out.append(entry.thread);
    out.append("} ");
    out.append(entry.message);
    if (!entry.file.empty()) {
        out.append(" (");
        out.append(entry.file);
        out.push_back(':');
        out.append(std::to_string(entry.line));
        out.push_back(')');
    }
}

void StreamSink::Write(const Entry& entry) {
    m_line.clear();
    FormatEntry(m_line, entry);
    // The files are opened in binary mode; the line end is the system's CR LF.
    m_line.append("\r\n");
    // Straight to the stream's buffer and out: the same bytes as write() and flush(), without their
    // sentries on every line.
    std::streambuf* buffer = m_stream.rdbuf();
    if (buffer == nullptr) return;
    if (buffer->sputn(m_line.data(), static_cast<std::streamsize>(m_line.size())) !=
            static_cast<std::streamsize>(m_line.size()) ||
        buffer->pubsync() != 0) {
        m_stream.setstate(std::ios::badbit);
    }
}

FileSink::FileSink(const std::string& path) {
    const auto mode = std::ios::out | std::ios::trunc | std::ios::binary;
    try {
        m_file.open(path, mode);
        if (!m_file.is_open()) {
            m_file.clear();
            m_file.open(path, mode);
        }
    } catch (...) {
        // A failed open is never fatal for logging.
    }
    if (m_file.is_open()) {
        m_inner = std::make_unique<StreamSink>(m_file);
    } else {
        m_inner = std::make_unique<NullSink>();
    }
}

FileSink::~FileSink() {
    m_inner->Flush();
    m_inner.reset();
    m_file.close();
}

}  // namespace qmch::log
