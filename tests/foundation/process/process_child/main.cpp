// Child program of the launch tests: reports its arguments, descriptors and identity, or stays alive.
//   process_child report <file> <args...>  writes the report to <file> and ends
//   process_child hold <socket>            connects to <socket> and ends when the other side closes
//   process_child count <file>             writes how many other copies of it run
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include "foundation/process/ProcessQuery.h"
#include "platform/net/Pipe.h"

namespace {

// Writes two lowercase digits per byte, high half first, so an argument holding spaces or newlines
// still fits on one report line: "a b" becomes "612062".
std::string Hex(const std::string& text) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    // Reading the bytes as unsigned keeps values from 0x80 up from turning into negative indexes
    // into kDigits.
    for (unsigned char c : text) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the first value after "key:", so for Uid, whose line lists several ids, it is the real
// one. A missing key gives an empty string.
std::string StatusField(const std::string& status, const std::string& key) {
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(key + ":", 0) == 0) {
            std::istringstream fields(line.substr(key.size() + 1));
            std::string first;
            fields >> first;
            return first;
        }
    }
    return "";
}

// Writes under a temporary name first so the reader never sees half a report.
int WriteReport(const std::string& path, const std::string& text) {
    const std::string temp = path + ".part";
    {
        // The inner block closes the stream, which flushes it, before the rename publishes the
        // file under its final name.
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return 3;
    }
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    return ec ? 3 : 0;
}

int Report(int argc, char** argv) {
    std::ostringstream out;
    // The first three entries are the program, the command and the file, so "report out a b" has
    // argc 5 and prints 2.
    out << "argc " << argc - 3 << "\n";
    for (int i = 3; i < argc; ++i) out << "arg " << Hex(argv[i]) << "\n";
    std::error_code ec;
    // The link's target is the process id in decimal, so it serves for the path below and for the
    // pid line.
    const std::string self = std::filesystem::read_symlink("/proc/self", ec).string();
    const std::string ownListing = "/proc/" + self + "/fd";
    // Runs before WriteReport opens its file, so the report's own output is not listed among the
    // descriptors.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target == ownListing) continue;  // the listing's own descriptor
        out << "fd " << entry.path().filename().string() << " " << target << "\n";
    }
    out << "cwd " << std::filesystem::current_path(ec).string() << "\n";
    const std::string status = ReadFile("/proc/self/status");
    out << "uid " << StatusField(status, "Uid") << "\n";
    out << "gid " << StatusField(status, "Gid") << "\n";
    const std::string stat = ReadFile("/proc/self/stat");
    // The program name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one. "42 (a b) S 1 42 40" leaves "S 1 42 40", and the session is 40.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state, ppid, pgrp, session;
    fields >> state >> ppid >> pgrp >> session;
    out << "pid " << self << "\n";
    out << "sid " << session << "\n";
    const char* home = std::getenv("HOME");
    // An unset HOME and an empty one give the same line.
    out << "home " << (home ? home : "") << "\n";
    return WriteReport(argv[2], out.str());
}

int Hold(const std::string& socketPath) {
    platform::pipe::Connection connection;
    if (platform::pipe::Connect(socketPath, 10000, connection) != 0) return 4;
    std::string message;
    (void)platform::pipe::ReceiveMessage(connection, message, platform::pipe::kWaitForever);
    return 0;
}

// The exit code only tells whether the report was written; a failed count shows up as "failed" in
// the text.
int Count(const std::string& path, const std::string& self) {
    int32_t count = 0;
    const bool ok = Veltrane::Process::CountOtherInstances(count, self.c_str());
    return WriteReport(path, std::string(ok ? "ok " : "failed ") + std::to_string(count) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Guarantees argv[1] and argv[2] for all commands. Exit code 2 means wrong usage, 3 an
    // unwritten report and 4 a failed connection.
    if (argc < 3) return 2;
    const std::string command = argv[1];
    if (command == "report") return Report(argc, argv);
    if (command == "hold") return Hold(argv[2]);
    if (command == "count") return Count(argv[2], std::filesystem::path(argv[0]).filename().string());
    return 2;
}
