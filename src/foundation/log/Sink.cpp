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
    line_.clear();
    FormatEntry(line_, entry);
    // The files are opened in binary mode; the line end is the system's CR LF.
    line_.append("\r\n");
    // Straight to the stream's buffer and out: the same bytes as write() and flush(), without their
    // sentries on every line.
    std::streambuf* buffer = stream_.rdbuf();
    if (buffer == nullptr) return;
    if (buffer->sputn(line_.data(), static_cast<std::streamsize>(line_.size())) !=
            static_cast<std::streamsize>(line_.size()) ||
        buffer->pubsync() != 0) {
        stream_.setstate(std::ios::badbit);
    }
}

FileSink::FileSink(const std::string& path) {
    const auto mode = std::ios::out | std::ios::trunc | std::ios::binary;
    try {
        file_.open(path, mode);
        if (!file_.is_open()) {
            file_.clear();
            file_.open(path, mode);
        }
    } catch (...) {
        // A failed open is never fatal for logging.
    }
    if (file_.is_open()) {
        inner_ = std::make_unique<StreamSink>(file_);
    } else {
        inner_ = std::make_unique<NullSink>();
    }
}

FileSink::~FileSink() {
    inner_->Flush();
    inner_.reset();
    file_.close();
}

}  // namespace qmch::log
