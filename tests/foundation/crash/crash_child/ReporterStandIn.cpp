// Stand-in for the error reporter: records its arguments, one per line, in "reporter-args.txt" beside it.
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
    const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
    const std::filesystem::path temp = folder / "reporter-args.tmp";
    {
        std::ofstream out(temp, std::ios::binary);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    }
    std::filesystem::rename(temp, folder / "reporter-args.txt");
    return 0;
}
