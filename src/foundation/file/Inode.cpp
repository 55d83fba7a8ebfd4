// The inode registry: path texts to small numbers.
#include "foundation/file/Inode.h"

#include <map>
#include <mutex>
#include <string>

#include "foundation/file/File.h"
#include "foundation/module/Using.h"
#include "platform/fs/Fs.h"

namespace Veltrane::Inode {
namespace {

using PathMap = std::map<std::string, uint32_t>;

constinit std::mutex g_inodeLock;
constinit PathMap* g_asGiven = nullptr;    // absolute paths as written
constinit PathMap* g_canonical = nullptr;  // full paths without a trailing separator
constinit uint32_t g_counter = 0;

Using::Registration g_registration("Veltrane::Inode", &Shutdown, {"Veltrane::Memory"});

}  // namespace

uint32_t GetInode(const char* path) {
    if (path == nullptr || path[0] == '\0') return 0;
    // A relative path names another file once the working folder moves, so only absolute spellings are
    // remembered as given.
    const bool absolute = path[0] == '/' || path[0] == '\\';
    std::lock_guard<std::mutex> guard(g_inodeLock);
    if (g_asGiven == nullptr) g_asGiven = new PathMap;
    if (g_canonical == nullptr) g_canonical = new PathMap;
    if (absolute) {
        auto found = g_asGiven->find(path);
        if (found != g_asGiven->end() && found->second != 0) return found->second;
    }
    char full[platform::fs::kMaxPath];
    if (!File::GetFullPath(path, full, sizeof full)) return 0;
    std::string canonical = full;
    if (canonical.size() > 1 && canonical.back() == '/') canonical.pop_back();
    auto known = g_canonical->find(canonical);
    if (known != g_canonical->end()) {
        if (absolute) (*g_asGiven)[path] = known->second;
        return known->second;
    }
    const uint32_t number = ++g_counter;
    (*g_canonical)[canonical] = number;
    if (absolute) (*g_asGiven)[path] = number;
    return number;
}

void Clear() {
    std::lock_guard<std::mutex> guard(g_inodeLock);
    if (g_asGiven != nullptr) g_asGiven->clear();
    if (g_canonical != nullptr) g_canonical->clear();
}

void Shutdown() {
    std::lock_guard<std::mutex> guard(g_inodeLock);
    delete g_asGiven;
    delete g_canonical;
    g_asGiven = nullptr;
    g_canonical = nullptr;
}

}  // namespace Veltrane::Inode
