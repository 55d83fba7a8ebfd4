/*
 * Opens folder entries as O_PATH descriptors and inspects, lists or changes them through those
 * descriptors instead of by path. A walk starts with OpenNode on a path, learns the kind from
 * StatNode, gets child names from ListNode and opens them with OpenNode below the same folder
 * node. The setters turn links away before they change anything. The caller owns an opened node
 * and gives it back through CloseNode.
 */
#include "platform/fs/Nodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/error/Win32Error.h"

namespace platform::fs {
namespace {

// Reads errno, so it has to run before any other call that could change it.
uint32_t Error() {
    return Win32FromErrno(errno);
}

// The node's own inode through the process's descriptor table: a name the kernel resolves to exactly what
// the descriptor holds, never to what a path now names.
void DescriptorPath(int node, char (&out)[64]) {
    // The fixed part takes 14 characters and an int at most 11, so 64 bytes hold the name and its
    // terminator.
    std::snprintf(out, sizeof out, "/proc/self/fd/%d", node);
}

uint32_t RefuseLink(int node) {
    struct stat st;
    if (fstat(node, &st) != 0) return Error();
    if (S_ISLNK(st.st_mode)) return win32::kAccessDenied;
    return 0;
}

}  // namespace

uint32_t OpenNode(int parent, const char* name, int* node) {
    *node = -1;
    if (name == nullptr || *name == '\0') return win32::kPathNotFound;
    // O_NOFOLLOW guards only the last part of a name: in "a/b" a link at "a" would be followed.
    if (parent >= 0 && std::strchr(name, '/') != nullptr) return win32::kInvalidParameter;
    const int fd = openat(parent >= 0 ? parent : AT_FDCWD, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Win32FromErrnoForPath(errno, name);
    *node = fd;
    return 0;
}

uint32_t CloseNode(int node) {
    if (node < 0) return win32::kInvalidHandle;
    return close(node) == 0 ? 0 : Error();
}

uint32_t StatNode(int node, NodeStatus* status) {
    struct stat st;
    if (fstat(node, &st) != 0) return Error();
    *status = NodeStatus();
    status->isDirectory = S_ISDIR(st.st_mode);
    status->isRegular = S_ISREG(st.st_mode);
    status->isLink = S_ISLNK(st.st_mode);
    status->mode = static_cast<uint32_t>(st.st_mode & 07777);
    status->uid = st.st_uid;
    status->gid = st.st_gid;
    status->device = st.st_dev;
    status->inode = st.st_ino;
    status->links = st.st_nlink;
    return 0;
}

uint32_t ListNode(int node, const std::function<bool(const char* name)>& visit) {
    // An O_PATH descriptor cannot be read, so the folder is opened again through "." for reading;
    // on a node that is no folder this fails.
    const int fd = openat(node, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error();
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const uint32_t error = Error();
        // The descriptor passes to the DIR only when fdopendir succeeds; after that closedir
        // closes it.
        close(fd);
        return error;
    }
    uint32_t result = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared in each round because visit may have left a value in it.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) result = Error();
            break;
        }
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (!visit(entry->d_name)) break;
    }
    closedir(dir);
    return result;
}

uint32_t SetNodeMode(int node, uint32_t mode) {
    if (const uint32_t refused = RefuseLink(node); refused != 0) return refused;
    char path[64];
    DescriptorPath(node, path);
    // fchmod refuses O_PATH descriptors, so the mode is set through the /proc name.
    return chmod(path, static_cast<mode_t>(mode & 07777)) == 0 ? 0 : Error();
}

uint32_t SetNodeOwner(int node, uint32_t uid, uint32_t gid) {
    if (const uint32_t refused = RefuseLink(node); refused != 0) return refused;
    // With AT_EMPTY_PATH the empty name means the node itself, so no path is looked up.
    return fchownat(node, "", static_cast<uid_t>(uid), static_cast<gid_t>(gid), AT_EMPTY_PATH) == 0 ? 0
                                                                                                    : Error();
}

proc::Credentials EffectiveCredentials() {
    proc::Credentials out;
    out.uid = geteuid();
    out.gid = getegid();
    // A size of 0 only asks for the number of groups.
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        const int got = getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) out.groups.push_back(groups[static_cast<size_t>(i)]);
    }
    return out;
}

}  // namespace platform::fs
