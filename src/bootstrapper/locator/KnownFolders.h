// The folders the locator starts from, and where each lives on Linux: one table.
#pragma once

#include <string>
#include <vector>

namespace Bootstrapper {

enum class KnownFolder {
    CommonAppData,  // the machine-wide application data folder
    OwnExecutable,  // the running executable (a file, not a folder)
};

struct KnownFolderRule {
    KnownFolder folder;
    const char* name;       // the folder's name in the program's own terms
    const char* linuxPath;  // where it is on Linux
};

// Every known folder with its Linux place.
const std::vector<KnownFolderRule>& KnownFolderTable();

// The folder's path; empty when it cannot be found. Under a test root, the table's Linux path below it.
std::string GetKnownFolder(KnownFolder folder);

// Puts every known folder below `root` (its Linux path appended); empty restores the real places.
void SetKnownFolderRootForTesting(const std::string& root);

}  // namespace Bootstrapper
