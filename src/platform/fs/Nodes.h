// Folder trees walked by descriptors: every entry is opened below its parent without following a link, so
// nothing outside the tree is reached whatever is renamed or swapped for a link meanwhile.
#pragma once

#include <cstdint>
#include <functional>

#include "platform/process/Proc.h"

namespace platform::fs {

struct NodeStatus {
    bool isDirectory = false;
    bool isRegular = false;
    bool isLink = false;
    uint32_t mode = 0;  // permission bits, 07777
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t links = 0;
};

// Opens the entry `name` of the folder node `parent` (or the path `name` when parent is -1) as a node, never
// following a link in its last part: a link opens as the link itself. Every function answers 0 or a Win32
// error number.
[[nodiscard]] uint32_t OpenNode(int parent, const char* name, int* node);
[[nodiscard]] uint32_t CloseNode(int node);
[[nodiscard]] uint32_t StatNode(int node, NodeStatus* status);
// The entries of a folder node without "." and ".."; `visit` answers false to stop.
[[nodiscard]] uint32_t ListNode(int node, const std::function<bool(const char* name)>& visit);
// Permission bits of a file or folder node; a link is refused (5).
[[nodiscard]] uint32_t SetNodeMode(int node, uint32_t mode);
// Owner and group of a file or folder node; a link is refused (5).
[[nodiscard]] uint32_t SetNodeOwner(int node, uint32_t uid, uint32_t gid);

// This process's effective user, group and supplementary groups.
proc::Credentials EffectiveCredentials();

}  // namespace platform::fs
