// Stand-in desktop app. Each start appends one JSON line to "Quillmarch.launched" beside itself:
//   {"arguments": [argv[1], ...], "folder": "<current folder>"}
// and ends with 0. Started with "--exit=N" it ends with N instead.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/json/Elements.h"
#include "foundation/json/Writer.h"

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error) return 2;
    json::Array arguments;
    int exitCode = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        arguments.push_back(json::String(argument));
        if (argument.rfind("--exit=", 0) == 0) exitCode = std::atoi(argument.c_str() + 7);
    }
    json::Object record;
    record["arguments"] = arguments;
    record["folder"] = json::String(fs::current_path(error).string());
    std::string text;
    json::Writer writer(text);
    writer.Visit(record);
    for (char& c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    std::ofstream out(self.parent_path() / "Quillmarch.launched", std::ios::app);
    out << text << "\n";
    return out ? exitCode : 2;
}
