// The registry of open stream records and the leak report printed at shut-down.
#include <cinttypes>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>

#include "foundation/crash/ErrorChain.h"
#include "foundation/file/File.h"

namespace Veltrane::File {
namespace {

// Open records in the order they were opened, with a hash index for removal.
struct StreamRecordRegistry {
    std::list<StreamRecord*> order;
    std::unordered_map<StreamRecord*, std::list<StreamRecord*>::iterator> index;
};

constinit std::mutex gRegistryLock;
constinit StreamRecordRegistry* gRegistry = nullptr;  // made on first use, freed by the report

}  // namespace

bool StreamRecord::Register(StreamRecord* stream) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    if (gRegistry == nullptr) gRegistry = new StreamRecordRegistry;
    if (gRegistry->index.count(stream) != 0) return false;
    gRegistry->order.push_back(stream);
    gRegistry->index.emplace(stream, std::prev(gRegistry->order.end()));
    return true;
}

bool StreamRecord::Unregister(StreamRecord* stream) {
    std::lock_guard<std::mutex> guard(gRegistryLock);
    if (gRegistry == nullptr) return false;
    auto found = gRegistry->index.find(stream);
    if (found == gRegistry->index.end()) return false;
    gRegistry->order.erase(found->second);
    gRegistry->index.erase(found);
    return true;
}

bool StreamRecord::ReportLeaks() {
    StreamRecordRegistry* registry;
    {
        std::lock_guard<std::mutex> guard(gRegistryLock);
        registry = gRegistry;
        gRegistry = nullptr;
    }
    if (registry == nullptr) return true;
    const bool none = registry->order.empty();
    for (StreamRecord* stream : registry->order) {
        char line[1200];
        std::snprintf(line, sizeof line, "Leaked %s %08" PRIXPTR " {\"%.1023s\"}\n", kTypeName,
                      reinterpret_cast<uintptr_t>(stream), stream->path != nullptr ? stream->path : "");
        Debug::Print(line);
    }
    delete registry;
    return none;
}

}  // namespace Veltrane::File
