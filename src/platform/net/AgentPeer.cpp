// Loopback listener lookup through /proc/net/tcp and the descriptor links of /proc/<pid>/fd.
#include "platform/net/AgentPeer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform::peer {
namespace {

// The socket inode listening on the port, from one /proc/net table.
bool FindListeningInode(const char* table, uint16_t port, unsigned long& inode) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long node = 0;
        // The inode is the tenth field. The queue pair and the timer pair are each joined by a
        // colon and so read as one word; a line with fewer fields is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> node)) {
            continue;
        }
        const size_t colon = local.find(':');
        // State 0A is a listening socket; connections that merely use the port locally are passed
        // over.
        if (colon == std::string::npos || state != "0A") continue;
        const std::string address = local.substr(0, colon);
        // Ports are printed in hexadecimal: "0100007F:1F90" gives 0x1F90, which is 8080.
        const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
        if (localPort != port) continue;
        if (address != "0100007F" && address != "00000000") continue;
        inode = node;
        return true;
    }
    return false;
}

// Picks the process folders out of /proc and drops names such as "self", "." and "..".
bool IsNumber(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') return false;
    }
    return true;
}

}  // namespace

bool FindLoopbackListener(uint16_t port, int32_t& processId) {
    unsigned long inode = 0;
    if (!FindListeningInode("/proc/net/tcp", port, inode) || inode == 0) return false;
    char wanted[64];
    // The link of a socket descriptor reads "socket:[12345]", with the same inode number that the
    // table shows.
    std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return false;
    bool found = false;
    // The inner break leaves only the descriptor loop, so closedir still runs before this
    // condition ends the search. When several processes share the socket, the first one readdir
    // delivers is reported.
    while (!found) {
        dirent* entry = readdir(proc);
        if (entry == nullptr) break;
        if (!IsNumber(entry->d_name)) continue;
        const std::string fdFolder = std::string("/proc/") + entry->d_name + "/fd";
        DIR* fds = opendir(fdFolder.c_str());
        if (fds == nullptr) continue;  // another user's process, or gone meanwhile
        while (dirent* fd = readdir(fds)) {
            if (!IsNumber(fd->d_name)) continue;
            char target[64];
            const std::string link = fdFolder + "/" + fd->d_name;
            // readlink adds no terminator, so one byte is kept free for it. The wanted text has at
            // most 29 characters, so a longer target that gets cut here cannot equal it.
            const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (std::strcmp(target, wanted) == 0) {
                processId = std::atoi(entry->d_name);
                found = true;
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
    return found;
}

// The user is taken from the owner of the /proc folder. userId is already set when the exe link
// cannot be read, so the outputs count only when the answer is true.
bool DescribeProcess(int32_t processId, uint32_t& userId, std::string& executablePath) {
    const std::string base = "/proc/" + std::to_string(processId);
    struct stat status {};
    if (stat(base.c_str(), &status) != 0) return false;
    userId = status.st_uid;
    char target[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    executablePath = target;
    return true;
}

bool IsOwnOrRootUser(uint32_t userId) {
    return userId == 0 || userId == geteuid();
}

bool IsPrivatelyOwned(const std::string& path) {
    struct stat file {};
    // lstat reports a link as a link, which then fails the regular file test.
    if (lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return false;
    if (!IsOwnOrRootUser(file.st_uid) || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    const size_t slash = path.find_last_of('/');
    // "/opt/a/agent" gives "/opt/a", "/agent" gives "/" and a bare "agent" gives ".".
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    struct stat dir {};
    if (stat(folder.c_str(), &dir) != 0) return false;
    return IsOwnOrRootUser(dir.st_uid) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace platform::peer
