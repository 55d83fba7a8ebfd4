// Layer templates, their composition and the registry of composed stacks.
#include "tessary/io/IOStack.h"

#include <cstring>
#include <new>

#include "foundation/module/Using.h"
#include "tessary/io/BufferingLayers.h"
#include "tessary/io/IOLayers.h"

namespace System_Tessary {

namespace {

// Keeps one template table per mask, composes templates into chains and caches each chain by the
// requested mask. On a miss GetStack has ComposeIOStack stack copies of the templates with Push,
// which resolves each slot once, so a later call needs no search through the layers. BottomFail
// and BottomSpan end these chains: an operation that no layer takes fails, except the physical
// span, which succeeds with the block untouched. Replacing a template leaves chains already
// composed as they are, since they hold copies.
bool BottomFail(const IOLayerTable*, IOStackOperation*) {
    return false;
}
bool BottomSpan(const IOLayerTable*, IOStackOperation*) {
    return true;
}

// Built-in tables by mask; the masks served by later layers start as stand-ins with no slots.
struct Templates {
    std::mutex lock;
    IOLayerTable tables[16];
    int count = 0;

    Templates() {
        IOLayerTable bottom = MakeLayerTable(IO_LAYER_BOTTOM, "Bottom", {});
        for (IOLayerSlot& slot : bottom.ownSlots) slot = BottomFail;
        bottom.ownSlots[IO_GET_PHYSICAL_SPAN] = BottomSpan;
        Add(bottom);
        Add(Veltrane::Tessary::GetOSFileLayer());
        Add(MakeLayerTable(IO_LAYER_ARCHIVED_FILE, "ArchivedFile", {}));
        Add(Veltrane::Tessary::GetMemoryFileLayer());
        Add(Veltrane::Tessary::GetLockLayer());
        Add(Veltrane::Tessary::GetBaseOffsetLayer());
        Add(MakeLayerTable(IO_LAYER_WHOLE_FILE_VERIFY, "WholeFileVerify", {}));
        Add(Veltrane::Tessary::GetUnbufferedLayer());
        Add(Veltrane::Tessary::GetAlignUnitLayer());
        Add(Veltrane::Tessary::GetWriteCheckLayer());
        Add(MakeLayerTable(IO_LAYER_METADATA, "Metadata", {}));
        Add(MakeLayerTable(IO_LAYER_PATCH, "PatchOnRead", {}));
        Add(MakeLayerTable(IO_LAYER_CHUNK_MD5, "MD5VerifyData", {}));
    }
    void Add(const IOLayerTable& table) {
        for (int i = 0; i < count; ++i) {
            if (tables[i].mask == table.mask) {
                // Replaced in place, so pointers already given out by Find stay valid and show the
                // new table.
                tables[i] = table;
                return;
            }
        }
        if (count < 16) tables[count++] = table;
    }
    const IOLayerTable* Find(uint32_t mask) {
        for (int i = 0; i < count; ++i) {
            if (tables[i].mask == mask) return &tables[i];
        }
        return nullptr;
    }
};

Templates& GetTemplates() {
    static Templates* templates = new Templates();
    return *templates;
}

// Puts a copy of `layer` on top of `below`, inheriting the empty slots.
IOLayerTable* Push(IOLayerTable* below, const IOLayerTable* layer) {
    auto* top = new (std::nothrow) IOLayerTable(*layer);
    if (top == nullptr) return nullptr;
    top->next = below;
    top->mask = layer->mask | (below ? below->mask : 0);
    // A filled slot is owned by this copy; an empty one takes function and owner from below. With
    // the base offset over the OS file, a read enters BaseOffsetMove and passes down to OsRead,
    // while a flush goes straight to OsFlush with the OS table as owner.
    for (uint32_t s = 0; s < IO_SLOT_COUNT; ++s) {
        if (top->ownSlots[s] != nullptr) {
            top->slots[s] = top->ownSlots[s];
            top->owners[s] = top;
        } else {
            top->slots[s] = below ? below->slots[s] : nullptr;
            top->owners[s] = below ? below->owners[s] : nullptr;
        }
    }
    return top;
}

}  // namespace

const IOLayerTable* GetLayerTemplate(uint32_t mask) {
    Templates& templates = GetTemplates();
    std::lock_guard<std::mutex> guard(templates.lock);
    return templates.Find(mask);
}

void RegisterLayerTable(const IOLayerTable& table) {
    Templates& templates = GetTemplates();
    std::lock_guard<std::mutex> guard(templates.lock);
    templates.Add(table);
}

IOLayerTable* ComposeIOStack(const IOLayerTable* bottom, uint32_t mask) {
    IOLayerTable* top = Push(nullptr, bottom);
    if (top == nullptr) return nullptr;
    // The pushed layers build the mask up from zero. The base-offset layer adds its own 0x8000, so
    // a request of 0x1 gives a top mask of 0x8001; the registry therefore keys on the request, not
    // on this field.
    top->mask = 0;
    auto push = [&top](uint32_t layerMask) {
        // After one failure top is null and the remaining pushes do nothing, so the composition
        // returns null with the partial chain already freed.
        if (top == nullptr) return;
        const IOLayerTable* layer = GetLayerTemplate(layerMask);
        IOLayerTable* next = layer ? Push(top, layer) : nullptr;
        if (next == nullptr) {
            FreeIOStack(top);
            top = nullptr;
            return;
        }
        top = next;
    };
    // The archived-file layer never passes reads down, so it sits above the base offset; the other bases
    // sit below it.
    if (mask & IO_LAYER_ARCHIVED_FILE) {
        if (!(mask & IO_LAYER_NO_BASE_OFFSET)) push(IO_LAYER_NO_BASE_OFFSET);
        push(IO_LAYER_ARCHIVED_FILE);
    } else {
        // Memory wins when both base bits are set; with neither, no base layer is pushed and the
        // bottom table takes its place.
        if (mask & IO_LAYER_MEMORY_FILE) {
            push(IO_LAYER_MEMORY_FILE);
        } else if (mask & IO_LAYER_OS_FILE) {
            push(IO_LAYER_OS_FILE);
        }
        if (!(mask & IO_LAYER_NO_BASE_OFFSET)) push(IO_LAYER_NO_BASE_OFFSET);
    }
    if (mask & IO_LAYER_PATCH) push(IO_LAYER_PATCH);
    if (mask & IO_LAYER_WHOLE_FILE_VERIFY) push(IO_LAYER_WHOLE_FILE_VERIFY);
    if (mask & IO_LAYER_UNBUFFERED) push(IO_LAYER_UNBUFFERED);
    if (mask & IO_LAYER_WRITE_CHECK) {
        push(IO_LAYER_WRITE_CHECK);
        push(IO_LAYER_ALIGN_UNIT);
    }
    if (mask & IO_LAYER_METADATA) push(IO_LAYER_METADATA);
    if (mask & IO_LAYER_CHUNK_MD5) push(IO_LAYER_CHUNK_MD5);
    // Pushed last, so that LockPass holds the mutex across the work of all the layers below.
    if (mask & IO_LAYER_LOCK) push(IO_LAYER_LOCK);
    return top;
}

void FreeIOStack(const IOLayerTable* top) {
    while (top != nullptr) {
        const IOLayerTable* next = top->next;
        delete top;
        top = next;
    }
}

IOStackManager* IOStackManager::Instance() {
    // The static initializer runs once even when several threads arrive together, so the module is
    // registered once.
    static IOStackManager* manager = [] {
        auto* made = new IOStackManager();
        Veltrane::Using::ProcessRegistry().Register(kModuleName, &IOStackManager::Shutdown);
        Veltrane::Using::GlobalUse::AddDependency(kModuleName, "Veltrane::Memory");
        return made;
    }();
    return manager;
}

void IOStackManager::Shutdown() {
    // Stacks may still be in use by files that outlive the registry's shut-down; they are kept, and only
    // the registry stops growing. The process frees them at exit.
}

const IOLayerTable* IOStackManager::GetStack(uint32_t mask) {
    IOStackManager* manager = Instance();
    // This walk needs no lock: nodes are appended and not removed, and the acquire loads pair with
    // the release store below, so a node that is seen has its mask and top set.
    for (Node* node = manager->m_head.load(std::memory_order_acquire); node != nullptr;
         node = node->next.load(std::memory_order_acquire)) {
        if (node->mask == mask) return node->top;
    }
    const IOLayerTable* bottom = GetLayerTemplate(IO_LAYER_BOTTOM);
    // Composed outside the lock, so two threads may build the same mask; the second walk, under
    // the lock, keeps the chain that was added first and frees the other.
    IOLayerTable* top = ComposeIOStack(bottom, mask);
    if (top == nullptr) return nullptr;
    auto* fresh = new (std::nothrow) Node();
    if (fresh == nullptr) {
        FreeIOStack(top);
        return nullptr;
    }
    fresh->mask = mask;
    fresh->top = top;
    std::lock_guard<std::mutex> guard(manager->m_lock);
    std::atomic<Node*>* link = &manager->m_head;
    for (Node* node = link->load(std::memory_order_acquire); node != nullptr;
         node = link->load(std::memory_order_acquire)) {
        if (node->mask == mask) {
            FreeIOStack(fresh->top);
            delete fresh;
            return node->top;
        }
        link = &node->next;
    }
    // After the walk, link is the last node's next, or m_head when the list is empty.
    link->store(fresh, std::memory_order_release);
    return fresh->top;
}

}  // namespace System_Tessary
