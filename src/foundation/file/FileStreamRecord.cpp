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

constinit std::mutex g_registryLock;
constinit StreamRecordRegistry* g_registry = nullptr;  // made on first use, freed by the report

}  // namespace

bool StreamRecord::Register(StreamRecord* stream) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_registry == nullptr) g_registry = new StreamRecordRegistry;
    if (g_registry->index.count(stream) != 0) return false;
    g_registry->order.push_back(stream);
    g_registry->index.emplace(stream, std::prev(g_registry->order.end()));
    return true;
}

bool StreamRecord::Unregister(StreamRecord* stream) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    if (g_registry == nullptr) return false;
    auto found = g_registry->index.find(stream);
    if (found == g_registry->index.end()) return false;
    g_registry->order.erase(found->second);
    g_registry->index.erase(found);
    return true;
}

bool StreamRecord::ReportLeaks() {
    StreamRecordRegistry* registry;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        registry = g_registry;
        g_registry = nullptr;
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
