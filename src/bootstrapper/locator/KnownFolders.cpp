/*
 * Turns a known folder into a path, taking the table's Linux path when a test root is set and
 * asking the platform layer otherwise. The root is process-wide state behind its own mutex.
 */
#include "bootstrapper/locator/KnownFolders.h"

#include <mutex>

#include "platform/process/Proc.h"

namespace Bootstrapper {
namespace {

std::mutex g_rootLock;
std::string g_root;

}  // namespace

const std::vector<KnownFolderRule>& KnownFolderTable() {
    static const std::vector<KnownFolderRule> table = {
        {KnownFolder::CommonAppData, "common application data", "/var/lib"},
        {KnownFolder::OwnExecutable, "running executable", "/proc/self/exe"},
    };
    return table;
}

std::string GetKnownFolder(KnownFolder folder) {
    // Copied under the lock so that the platform calls below run without holding it.
    std::string root;
    {
        std::lock_guard<std::mutex> lock(g_rootLock);
        root = g_root;
    }
    for (const KnownFolderRule& rule : KnownFolderTable()) {
        if (rule.folder != folder) continue;
        // With root "/tmp/t", the common data folder becomes "/tmp/t/var/lib".
        if (!root.empty()) return root + rule.linuxPath;
        switch (folder) {
            case KnownFolder::CommonAppData:
                return platform::proc::CommonAppDataFolder();
            case KnownFolder::OwnExecutable:
                return platform::proc::ExecutablePath();
        }
    }
    return std::string();
}

void SetKnownFolderRootForTesting(const std::string& root) {
    std::lock_guard<std::mutex> lock(g_rootLock);
    g_root = root;
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
}

}  // namespace Bootstrapper
