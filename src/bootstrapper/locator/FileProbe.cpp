/*
 * Answers questions about files and folders through the platform's file layer, and splits and
 * joins path text without touching the disk. The disk functions report failure in their result, as
 * false or an empty optional, with no reason given. The path functions accept both '/' and '\' as
 * separators, but JoinFolder inserts '/'. No state is kept between calls, so they can be used in
 * any order.
 */
#include "bootstrapper/locator/FileProbe.h"

#include "platform/fs/Fs.h"

namespace Bootstrapper {

bool IsExistingFile(const std::string& path) {
    platform::fs::FileStatus status;
    // The order matters: an empty path never reaches StatPath, and status is read only once
    // StatPath has filled it.
    return !path.empty() && platform::fs::StatPath(path.c_str(), &status) == 0 && status.isRegular;
}

bool IsExistingFolder(const std::string& path) {
    platform::fs::FileStatus status;
    return !path.empty() && platform::fs::StatPath(path.c_str(), &status) == 0 && status.isDirectory;
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit) {
    if (path.empty()) return std::nullopt;
    platform::fs::OpenMode mode;
    mode.read = true;
    // Sharing both reading and writing lets others keep the file open meanwhile, which is why its
    // size can change between the check and the read.
    mode.shareRead = true;
    mode.shareWrite = true;
    mode.disposition = platform::fs::Disposition::OpenExisting;
    int fd = platform::fs::kInvalidHandle;
    if (platform::fs::Open(path.c_str(), mode, &fd) != 0) return std::nullopt;
    std::optional<std::string> out;
    platform::fs::FileStatus status;
    // The open handle is examined, not the path, so the checks concern the very file that is read.
    if (platform::fs::StatHandle(fd, &status) == 0 && status.isRegular && status.size <= limit) {
        // One byte more than the limit tells a file that grew meanwhile.
        std::string bytes(limit + 1, '\0');
        size_t got = 0;
        // With a limit of 10 the buffer holds 11 bytes; getting 11 means the file outgrew the
        // limit, and the result stays empty.
        if (platform::fs::Read(fd, bytes.data(), bytes.size(), &got) == 0 && got <= limit) {
            bytes.resize(got);
            out = std::move(bytes);
        }
    }
    (void)platform::fs::Close(fd);
    return out;
}

std::string JoinFolder(const std::string& folder, const std::string& name) {
    // With no folder the name is returned untouched, including any leading separators.
    if (folder.empty()) return name;
    std::string out = folder;
    while (out.size() > 1 && (out.back() == '/' || out.back() == '\\')) out.pop_back();
    size_t start = 0;
    while (start < name.size() && (name[start] == '/' || name[start] == '\\')) ++start;
    // A bare "/" already ends in a separator, so "/" and "a" give "/a"; "/data//" and "/a" give
    // "/data/a".
    if (out != "/") out += '/';
    return out + name.substr(start);
}

std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash == std::string::npos) return std::string();
    std::string folder = path.substr(0, slash);
    while (!folder.empty() &&
           (folder.back() == ' ' || folder.back() == '\t' || folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    // For a file directly under the root, such as "/a", the part before the slash is empty, and
    // "/" is returned to keep it apart from a path without a folder.
    if (folder.empty() && slash == 0) return "/";
    return folder;
}

std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ListFolder(const std::string& folder, const std::function<void(const std::string&, bool)>& visit) {
    bool stopped = false;
    return platform::fs::ListDirectory(
               folder.c_str(),
               [&](const char* name, bool isDirectory) {
                   // The name becomes a temporary string for this call, so a visitor that wants to
                   // keep it must copy it. It cannot end the listing early, since true is returned
                   // after each entry.
                   visit(name, isDirectory);
                   return true;
               },
               &stopped) == 0;
}

std::string ToLowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace Bootstrapper
