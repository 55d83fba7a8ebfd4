// Makes sure the user can read and write everything below the folders the setup uses: walks a tree, tests
// each entry and repairs its owner and mode when the test fails (or always, for the elevated copy), and
// clears read-only files.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/fs/Nodes.h"
#include "platform/process/Proc.h"

namespace Bootstrapper {

// Answers true to skip the file of that name.
using EntryFilter = std::function<bool(const std::string& name)>;

// Skips "*.DS_Store", "*.log", and "*.lock" while streaming runs (letters without regard to case).
bool DefaultEntryFilter(const std::string& name, bool streamingActive);

// Whether `user` may use the entry as the setup needs: a folder read, written and searched, a file read and
// (unless it is read-only, which the walk clears on its own) written. Root may do everything.
bool HasAccess(const platform::fs::NodeStatus& status, const platform::proc::Credentials& user);

struct PermissionRepairOptions {
    // Whose access is tested and to whom a repaired entry is given. Unset: this process's user, or for
    // root the user who ran us elevated (root when there is none).
    std::optional<platform::proc::Credentials> user;
    // Whether streaming runs (its lock files are then skipped). Unset: the streaming layer's own flag.
    std::function<bool()> streamingActive;
};

class PermissionRepair {
public:
    explicit PermissionRepair(PermissionRepairOptions options = PermissionRepairOptions());

    // Walks `path` (a file or a folder) `depth` levels deep (-1: the whole tree; a repaired folder's whole
    // subtree) and answers false when any repair or attribute change failed. Links are never followed, the
    // walk stays on the top's file system, and a top that belongs to someone else or that others may write
    // is refused.
    bool RepairPermissionsTree(const EntryFilter& filter, int32_t depth, const std::string& path,
                               bool repairAlways);
    // The same with the default filter.
    bool RepairPermissionsTree(int32_t depth, const std::string& path, bool repairAlways);

    // True when the user may use the entry at `path` (a link is not followed and fails).
    bool CheckAccess(const std::string& path);
    // Tries the three stages (add the owner's access, reset the mode, give the entry to the user and reset)
    // until the access test passes; whether it finally does.
    bool RepairPermissions(const std::string& path);

    const platform::proc::Credentials& User() const { return m_user; }

private:
    struct Walk;
    void Visit(Walk& walk, int parent, const std::string& name, const std::string& path, int32_t depth);
    bool RepairNode(int node, const platform::fs::NodeStatus& status);
    bool IsTrustedTop(const platform::fs::NodeStatus& status) const;

    platform::proc::Credentials m_user;
    std::function<bool()> m_streamingActive;
};

}  // namespace Bootstrapper
