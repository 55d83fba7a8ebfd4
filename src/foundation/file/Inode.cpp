// The inode registry: path texts to small numbers.
#include "foundation/file/Inode.h"

#include <map>
#include <mutex>
#include <string>

#include "foundation/file/File.h"
#include "foundation/module/Using.h"
#include "platform/Fs.h"

namespace Veltrane::Inode {
namespace {

using PathMap = std::map<std::string, uint32_t>;

constinit std::mutex gInodeLock;
constinit PathMap* gAsGiven = nullptr;    // absolute paths as written
constinit PathMap* gCanonical = nullptr;  // full paths without a trailing separator
constinit uint32_t gCounter = 0;

Using::Registration gRegistration("Veltrane::Inode", &Shutdown, {"Veltrane::Memory"});

}  // namespace

uint32_t GetInode(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // A relative path names another file once the working folder moves, so only absolute spellings are
    // remembered as given.
    const bool absolute = path[0] == '/' || path[0] == '\\';
    std::lock_guard<std::mutex> guard(gInodeLock);
    if (gAsGiven == nullptr) gAsGiven = new PathMap;
    if (gCanonical == nullptr) gCanonical = new PathMap;
    if (absolute) {
        auto found = gAsGiven->find(path);
        if (found != gAsGiven->end() && found->second != 0) return found->second;
    }
    char full[platform::fs::kMaxPath];
    if (!File::GetFullPath(path, full, sizeof full)) return 0;
    std::string canonical = full;
    if (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
    auto known = gCanonical->find(canonical);
    if (known != gCanonical->end()) {
        if (absolute) (*gAsGiven)[path] = known->second;
        return known->second;
    }
    const uint32_t number = ++gCounter;
    (*gCanonical)[canonical] = number;
    if (absolute) (*gAsGiven)[path] = number;
    return number;
}

void Clear() {
    std::lock_guard<std::mutex> guard(gInodeLock);
    if (gAsGiven != nullptr) gAsGiven->clear();
    if (gCanonical != nullptr) gCanonical->clear();
}

void Shutdown() {
    std::lock_guard<std::mutex> guard(gInodeLock);
    delete gAsGiven;
    delete gCanonical;
    gAsGiven = nullptr;
    gCanonical = nullptr;
}

}  // namespace Veltrane::Inode
