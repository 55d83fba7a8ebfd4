// The module use registry: orders start-up and shut-down of modules by counted uses and "uses" edges.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

namespace Veltrane::Using {

// A module's shut-down callback.
using ShutdownCallback = void (*)();

// Receives the text of a detected cycle ("Cycle involving <name>\n").
using CycleHook = void (*)(const char* text);

// Fixed-size, heap-free tables of modules, edges and names. Zero-initialised storage is a valid empty
// registry, so the process-wide one works from the first static initialiser that runs. Tests make
// their own. All operations are serialised by the registry's own recursive lock, so a shut-down
// callback may Use or Release other modules.
class Registry {
public:
    static constexpr int kMaxModules = 32;
    static constexpr int kMaxEdges = 128;
    static constexpr int kNamePoolSize = 1024;
    static constexpr int kNameSlots = 64;
    static constexpr uint16_t kNone = 0xFFFF;

    struct Module {
        const char* name;  // the registry's own copy, in its name pool
        uint16_t index;    // own position in the module table
        int16_t useCount;
        ShutdownCallback callback;  // cleared just before it runs
        uint16_t numUses;           // modules on the "uses" list
        uint16_t firstEdge;         // "uses" list, kNone when empty
        uint16_t lastEdge;
    };

    constexpr Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    void Use(const char* name);
    void Release(const char* name);
    void AddDependency(const char* user, const char* used);
    // Use(name), then sets the module's shut-down callback (none: one that does nothing).
    void Register(const char* name, ShutdownCallback callback);
    // The module of a name, created (count 0, a do-nothing callback, no edges) when new.
    Module* FindOrAdd(const char* name);
    // The module of a name, or null; for inspection.
    const Module* Find(const char* name) const;
    // Depth-first walk of the "uses" edges from a module; a cycle is given to the cycle hook.
    void CheckCycles(Module* module);

    // Where cycle texts go (null: standard error).
    void SetCycleHook(CycleHook hook) { m_cycleHook.store(hook, std::memory_order_relaxed); }

private:
    struct Edge {
        uint16_t used;
        uint16_t next;
    };
    struct Slot {
        uint32_t hash;  // 0: empty
        uint16_t module;
    };
    class Guard;

    void LockTables() const;
    void UnlockTables() const;

    int Lookup(uint32_t hash, const char* name) const;
    void Sweep();
    [[nodiscard]] bool Walk(uint16_t module, bool* visited, bool* onPath);
    void ReportCycle(const char* name);

    Module m_modules[kMaxModules]{};
    Edge m_edges[kMaxEdges]{};
    char m_namePool[kNamePoolSize]{};
    Slot m_slots[kNameSlots]{};
    uint16_t m_moduleCount = 0;
    uint16_t m_edgeCount = 0;
    uint16_t m_namePoolUsed = 0;
    uint16_t m_namesEntered = 0;
    std::atomic<CycleHook> m_cycleHook{nullptr};
    // Recursive ownership: the owning thread's marker and its depth.
    mutable std::atomic<const void*> m_owner{nullptr};
    mutable uint32_t m_depth = 0;
};

// The process-wide registry behind GlobalUse.
Registry& ProcessRegistry();

// Registration object: constructing it takes a use of a module and sets its shut-down callback;
// destroying it releases the use. The static functions work on the process-wide registry.
class GlobalUse {
public:
    GlobalUse(const char* name, ShutdownCallback callback);
    ~GlobalUse();
    GlobalUse(const GlobalUse&) = delete;
    GlobalUse& operator=(const GlobalUse&) = delete;

    // Finds or creates the module, adds 1 to its use count and checks for cycles.
    static void Use(const char* name);
    // Finds or creates the module, subtracts 1 and shuts down every module whose count fell below 1.
    static void Release(const char* name);
    // Records once that module `user` uses module `used` (one use of `used` held for `user`).
    static void AddDependency(const char* user, const char* used);
    static Registry::Module* FindOrAdd(const char* name);
    // FNV-style hash with start value 16777619; a non-empty name never hashes to 0.
    static uint32_t HashName(const char* name);
    static void CheckCycles(Registry::Module* module);
    // Where cycle texts go (null: standard error).
    static void SetCycleHook(CycleHook hook);

    const char* Name() const { return m_name; }

private:
    const char* m_name;
};

// A module's static registration: a GlobalUse plus its "uses" edges, released at exit.
//   static Veltrane::Using::Registration reg("Veltrane::Inode", &Inode::Shutdown, {"Veltrane::Memory"});
class Registration {
public:
    Registration(const char* name, ShutdownCallback callback, std::initializer_list<const char*> uses = {});
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

private:
    GlobalUse m_use;
};

}  // namespace Veltrane::Using
