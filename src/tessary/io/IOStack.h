// The IO layer stack of the archive library: layer templates, their composition and the stack registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tessary/io/IOFileObject.h"
#include "tessary/io/IOLayerTable.h"

namespace System_Tessary {

// A built-in layer table by mask (0 the bottom), or null. Later layers replace their stand-in with
// RegisterLayerTable before the first stack of their mask is composed.
const IOLayerTable* GetLayerTemplate(uint32_t mask);
void RegisterLayerTable(const IOLayerTable& table);

// Composes a chain over a copy of the bottom table; the caller owns every table of the chain.
IOLayerTable* ComposeIOStack(const IOLayerTable* bottom, uint32_t mask);
// Frees a chain made by ComposeIOStack.
void FreeIOStack(const IOLayerTable* top);

// The process-wide registry of composed stacks, keyed by the mask as requested.
class IOStackManager {
public:
    // The composed stack of a mask (made once), or null when it cannot be built.
    static const IOLayerTable* GetStack(uint32_t mask);
    static constexpr const char* kModuleName = "System_Tessary::IOStackManager";

private:
    struct Node {
        std::atomic<Node*> next{nullptr};
        uint32_t mask = 0;
        const IOLayerTable* top = nullptr;
    };
    static IOStackManager* Instance();
    static void Shutdown();
    std::atomic<Node*> m_head{nullptr};
    std::mutex m_lock;
};

}  // namespace System_Tessary
