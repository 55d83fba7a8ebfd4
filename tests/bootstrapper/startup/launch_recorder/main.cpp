// Stands in for the elevation tool and for a relaunched copy: writes its arguments and its display
// variables to "<its own path>.record", whole or not at all, and ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc < 1 || argv[0] == nullptr || argv[0][0] != '/') return 2;
    const std::string record = std::string(argv[0]) + ".record";
    const std::string partial = record + ".partial";
    {
        std::ofstream out(partial, std::ios::trunc);
        for (int i = 0; i < argc; ++i) out << "arg " << argv[i] << "\n";
        for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
            if (const char* value = std::getenv(name)) out << "env " << name << "=" << value << "\n";
        }
        if (!out) return 3;
    }
    std::error_code error;
    std::filesystem::rename(partial, record, error);
    return error ? 4 : 0;
}
