// Stand-in for the error reporter: records its arguments, one per line, in "reporter-args.txt" beside it,
// and how it was started (session, standard input, open descriptors) in "reporter-start.txt".
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// "leader" when the process leads its own session (its session id, field 6 of /proc/self/stat, is its id).
std::string SessionText() {
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return "unknown";
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, group, session;
    fields >> state >> parent >> group >> session;
    const std::string pid = stat.substr(0, stat.find(' '));
    return session == pid ? "leader" : "member";
}

std::string Descriptors() {
    std::string list;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code linkError;
        const auto target = std::filesystem::read_symlink(entry.path(), linkError);
        if (target.string().rfind("/proc/", 0) == 0) continue;  // the listing's own descriptor
        list += entry.path().filename().string() + " ";
    }
    return list;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = std::filesystem::path(argv[0]).parent_path();
    {
        std::error_code ec;
        const std::string descriptors = Descriptors();  // before this program opens files of its own
        std::ofstream start(folder / "reporter-start.tmp", std::ios::binary);
        start << "session " << SessionText() << '\n'
              << "stdin " << std::filesystem::read_symlink("/proc/self/fd/0", ec).string() << '\n'
              << "descriptors " << descriptors << '\n';
    }
    const std::filesystem::path temp = folder / "reporter-args.tmp";
    {
        std::ofstream out(temp, std::ios::binary);
        for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
    }
    std::filesystem::rename(folder / "reporter-start.tmp", folder / "reporter-start.txt");
    std::filesystem::rename(temp, folder / "reporter-args.txt");
    return 0;
}
