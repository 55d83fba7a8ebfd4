/*
 * Walks a file or folder tree through open descriptors, tests each entry's mode bits against one
 * user and repairs what fails. The tree call opens the top's parent; Visit then opens each entry
 * below its parent's descriptor, filters it, hands it to RepairNode when needed, makes a read-only
 * file writable and descends into folders. A Walk shared by the whole recursion holds the filter,
 * the top's device and the result, so a failed repair turns the answer false while the other
 * entries are still visited. CheckAccess and RepairPermissions apply the same test and the same
 * repair stages to a single path.
 */
#include "bootstrapper/permissions/PermissionRepair.h"

#include <algorithm>

#include "foundation/log/Log.h"
#include "streaming/util/StreamingState.h"

namespace Bootstrapper {
namespace {

qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}

constexpr uint32_t USER_READ = 0400;
constexpr uint32_t USER_WRITE = 0200;
constexpr uint32_t USER_SEARCH = 0100;
constexpr uint32_t ANY_EXECUTE = 0111;
// Covers the group's write bit as well as everyone else's.
constexpr uint32_t OTHERS_WRITE = 0022;
// Everyone reads, only the owner writes; executables keep their execute bits, data files never get one.
constexpr uint32_t FOLDER_MODE = 0755;
constexpr uint32_t FILE_MODE = 0644;

bool EqualNoCase(const std::string& a, const char* b) {
    const std::string other(b);
    return a.size() == other.size() && std::equal(a.begin(), a.end(), other.begin(), [](char x, char y) {
               const auto lower = [](char c) {
                   return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
               };
               return lower(x) == lower(y);
           });
}

// Root passes every access test, so testing as root would find nothing to repair. The user who
// started the elevated run is therefore taken when known.
platform::proc::Credentials DefaultUser() {
    platform::proc::Credentials self = platform::fs::EffectiveCredentials();
    if (self.uid != 0) return self;
    if (std::optional<platform::proc::Credentials> invoking = platform::proc::InvokingUser())
        return *invoking;
    return self;
}

// A file at 0750 has the execute bits 0110 and becomes 0754; a folder always becomes 0755. Bits
// outside these, such as set-user-id, are dropped.
uint32_t ResetMode(const platform::fs::NodeStatus& status) {
    return status.isDirectory ? FOLDER_MODE : FILE_MODE | (status.mode & ANY_EXECUTE);
}

// An entry opened below its parent, closed at the end of the scope.
class Node {
public:
    // Test and repair both go through this descriptor, so they act on the same entry even if its
    // name is moved meanwhile. A failed open shows only in ok().
    Node(int parent, const std::string& name) {
        m_error = platform::fs::OpenNode(parent, name.c_str(), &m_fd);
    }
    ~Node() {
        if (m_fd >= 0) (void)platform::fs::CloseNode(m_fd);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    bool ok() const { return m_error == 0 && m_fd >= 0; }
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
    uint32_t m_error = 0;
};

}  // namespace

// Lives for one tree call. The filter is held by reference and must outlive the walk; `device`
// means nothing until `atTop` has become false.
struct PermissionRepair::Walk {
    const EntryFilter& filter;
    bool repairAlways;
    bool result = true;
    bool atTop = true;
    uint64_t device = 0;
};

bool DefaultEntryFilter(const std::string& name, bool streamingActive) {
    // Only the last extension counts: "a.log.txt" is not skipped, ".DS_Store" is, and a name
    // without a dot never is.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string extension = name.substr(dot + 1);
    return EqualNoCase(extension, "DS_Store") || EqualNoCase(extension, "log") ||
           (streamingActive && EqualNoCase(extension, "lock"));
}

bool HasAccess(const platform::fs::NodeStatus& status, const platform::proc::Credentials& user) {
    if (user.uid == 0) return true;
    uint32_t needed = status.isDirectory ? 07 : 06;
    // Exactly one class of bits applies, the first that fits, as in the system's own check. A
    // folder at 0570 owned by the user fails with 5 out of 7, even if the user's group has all
    // three bits.
    uint32_t granted = 0;
    if (status.uid == user.uid) {
        granted = (status.mode >> 6) & 07;
        // A file's missing owner write bit is its read-only attribute, cleared apart from the repair.
        if (!status.isDirectory) needed = 04;
    } else if (status.gid == user.gid ||
               std::find(user.groups.begin(), user.groups.end(), status.gid) != user.groups.end()) {
        granted = (status.mode >> 3) & 07;
    } else {
        granted = status.mode & 07;
    }
    return (granted & needed) == needed;
}

PermissionRepair::PermissionRepair(PermissionRepairOptions options)
    : m_user(options.user ? *options.user : DefaultUser()),
      m_streamingActive(std::move(options.streamingActive)) {
    if (!m_streamingActive) m_streamingActive = [] { return Veltrane::Streaming::IsStreamingRunning(); };
}

// Asked for the top of a walk only. 0755 passes; 0775 is refused because 0775 & 0022 leaves 0020.
bool PermissionRepair::IsTrustedTop(const platform::fs::NodeStatus& status) const {
    return (status.uid == m_user.uid || status.uid == 0) && (status.mode & OTHERS_WRITE) == 0;
}

bool PermissionRepair::RepairPermissionsTree(int32_t depth, const std::string& path, bool repairAlways) {
    // Read once, so the whole walk filters by the same answer even if streaming starts or stops
    // meanwhile.
    const bool streaming = m_streamingActive();
    const EntryFilter filter = [streaming](const std::string& name) {
        return DefaultEntryFilter(name, streaming);
    };
    return RepairPermissionsTree(filter, depth, path, repairAlways);
}

bool PermissionRepair::RepairPermissionsTree(const EntryFilter& filter, int32_t depth,
                                             const std::string& path, bool repairAlways) {
    Walk walk{filter, repairAlways};
    std::string top = path;
    while (top.size() > 1 && top.back() == '/') top.pop_back();
    // "/a/b/" was trimmed to "/a/b" and splits into parent "/a" and name "b"; "/a" gets the parent
    // "/". A bare name or "/" itself has no parent to split off and is opened directly.
    const size_t slash = top.find_last_of('/');
    if (slash == std::string::npos || top == "/") {
        Visit(walk, -1, top, top, depth);
    } else {
        // The top is opened from its parent like every other entry, so a link there is not followed either.
        Node parent(-1, slash == 0 ? std::string("/") : top.substr(0, slash));
        // What cannot be opened is no failed repair, here as in Visit, so a missing path answers
        // true.
        if (!parent.ok()) return true;
        Visit(walk, parent.fd(), top.substr(slash + 1), top, depth);
    }
    return walk.result;
}

void PermissionRepair::Visit(Walk& walk, int parent, const std::string& name, const std::string& path,
                             int32_t depth) {
    // Stays open until the whole subtree is done, because the children are opened relative to it.
    // Each level of nesting therefore holds one more descriptor.
    Node node(parent, name);
    platform::fs::NodeStatus status;
    if (!node.ok() || platform::fs::StatNode(node.fd(), &status) != 0) return;
    // Links, devices and the like are neither files nor folders; other file systems are not ours.
    if (!status.isDirectory && !status.isRegular) return;
    // Folders are not filtered: one named "old.log" is still walked.
    if (status.isRegular && walk.filter && walk.filter(name)) return;
    // A file with another name elsewhere may be someone else's file linked in.
    if (status.isRegular && status.links > 1) return;
    // The first entry to get this far is the top. Its device is the one every later entry is
    // compared with, and refusing it ends the walk before anything is changed.
    if (walk.atTop) {
        walk.atTop = false;
        walk.device = status.device;
        if (!IsTrustedTop(status)) {
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
                << "Failed to fix the " << (status.isDirectory ? "folder" : "file") << " permissions of '"
                << path << "'";
            walk.result = false;
            return;
        }
    }
    // A folder on which another file system is mounted is left out together with everything below
    // it.
    if (status.device != walk.device) return;
    const char* kind = status.isDirectory ? "folder" : "file";

    bool repaired = false;
    if (walk.repairAlways || !HasAccess(status, m_user)) {
        if (RepairNode(node.fd(), status)) {
            QMCH_LOG(Log(), qmch::log::LEVEL_INFO)
                << "Successfully repaired the " << kind << " permissions of '" << path << "'";
            repaired = true;
        } else {
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
                << "Failed to fix the " << kind << " permissions of '" << path << "'";
            walk.result = false;
        }
    }

    if (status.isRegular) {
        // RepairNode works on its own copy of the status, so the mode is read again. This step is
        // still needed when no repair ran: a file at 0444 owned by the user passes HasAccess and
        // is made 0644 here.
        if (platform::fs::StatNode(node.fd(), &status) != 0) {
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to get the file info of '" << path << "'";
        } else if ((status.mode & USER_WRITE) == 0) {
            if (platform::fs::SetNodeMode(node.fd(), status.mode | USER_WRITE) == 0) {
                QMCH_LOG(Log(), qmch::log::LEVEL_INFO)
                    << "Successfully set the file attributes of '" << path << "'";
            } else {
                QMCH_LOG(Log(), qmch::log::LEVEL_ERROR)
                    << "Failed to set the file attributes of '" << path << "'";
                walk.result = false;
            }
        }
        return;
    }

    // A repaired folder may have hidden its contents until now, so its whole subtree is walked
    // whatever the depth. Otherwise depth 2 passes 1 down, 0 stops here and -1 stays -1.
    int32_t below = -1;
    if (!repaired) {
        if (depth == 0) return;
        below = depth < 0 ? -1 : depth - 1;
    }
    (void)platform::fs::ListNode(node.fd(), [&](const char* entry) {
        // The bare entry name is opened below this node; the joined path serves the log messages.
        Visit(walk, node.fd(), entry, path + "/" + entry, below);
        return true;
    });
}

// Goes from the mildest change to the strongest and stops at the first that gives access. The
// results of the mode changes are ignored because the test after each stage decides.
bool PermissionRepair::RepairNode(int node, const platform::fs::NodeStatus& before) {
    platform::fs::NodeStatus status = before;
    const auto passes = [&] {
        // Also refreshes `status`, from which the next stage takes the current execute bits.
        return platform::fs::StatNode(node, &status) == 0 && HasAccess(status, m_user);
    };

    // Add: the owner's read and write, and search on a folder; the group's and everyone's access is set to
    // what they had without write.
    const uint32_t added =
        (status.mode | USER_READ | USER_WRITE | (status.isDirectory ? USER_SEARCH : 0)) & ~OTHERS_WRITE;
    // A folder at 0070 becomes 0750: the owner gains 0700 and the group loses write. No call is
    // made when the mode would stay the same.
    if (added != status.mode) (void)platform::fs::SetNodeMode(node, added);
    if (passes()) return true;

    // Reset: a fixed mode that only the owner may write.
    (void)platform::fs::SetNodeMode(node, ResetMode(status));
    // Mode changes alone cannot help with a file at 0644 owned by another user: the user still
    // gets only read, so the owner has to change next.
    if (passes()) return true;

    // Replace: the entry becomes the user's, with the fixed mode.
    if (platform::fs::SetNodeOwner(node, m_user.uid, m_user.gid) == 0) {
        (void)platform::fs::StatNode(node, &status);
        (void)platform::fs::SetNodeMode(node, ResetMode(status));
    }
    return passes();
}

// Changes nothing. A path that cannot be opened answers false, unlike in the tree walk.
bool PermissionRepair::CheckAccess(const std::string& path) {
    Node node(-1, path);
    platform::fs::NodeStatus status;
    if (!node.ok() || platform::fs::StatNode(node.fd(), &status) != 0) return false;
    if (!status.isDirectory && !status.isRegular) return false;
    return HasAccess(status, m_user);
}

// Runs the stages without testing first, so an entry that already passes may still change: a file
// at 0666 ends at 0644.
bool PermissionRepair::RepairPermissions(const std::string& path) {
    Node node(-1, path);
    platform::fs::NodeStatus status;
    if (!node.ok() || platform::fs::StatNode(node.fd(), &status) != 0) return false;
    if (!status.isDirectory && !status.isRegular) return false;
    return RepairNode(node.fd(), status);
}

}  // namespace Bootstrapper
