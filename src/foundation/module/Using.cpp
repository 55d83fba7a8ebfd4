// The module use registry's tables, lookup, cycle check and shut-down sweep.
#include "foundation/module/Using.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/thread/Clock.h"

namespace Veltrane::Using {
namespace {

constexpr uint32_t kHashStart = 16777619u;

void DoNothing() {}

// Exceeding a fixed table is a programming error: the registrations are the program's own.
[[noreturn]] void LimitExceeded(const char* what, const char* name) {
    std::fprintf(stderr, "Veltrane::Using::GlobalUse: %s exhausted registering \"%s\"\n", what, name);
    std::abort();
}

// A marker unique to the calling thread, for the recursive lock.
const void* ThreadMarker() {
    static thread_local char marker;
    return &marker;
}

constinit Registry g_registry;

}  // namespace

// Recursive spin lock: constinit-friendly, and contention is limited to rare run-time registrations.
void Registry::LockTables() const {
    const void* self = ThreadMarker();
    if (m_owner.load(std::memory_order_acquire) != self) {
        const void* expected = nullptr;
        while (!m_owner.compare_exchange_weak(expected, self, std::memory_order_acquire,
                                              std::memory_order_relaxed)) {
            expected = nullptr;
            platform::clock::Sleep(0);
        }
    }
    ++m_depth;
}

void Registry::UnlockTables() const {
    if (--m_depth == 0) m_owner.store(nullptr, std::memory_order_release);
}

class Registry::Guard {
public:
    explicit Guard(const Registry& registry) : m_registry(registry) { m_registry.LockTables(); }
    ~Guard() { m_registry.UnlockTables(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    const Registry& m_registry;
};

uint32_t GlobalUse::HashName(const char* name) {
    uint32_t h = kHashStart;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
        h = (h ^ *p) * 16777619u;
    }
    return h == 0 ? 1 : h;
}

int Registry::Lookup(uint32_t hash, const char* name) const {
    int slot = static_cast<int>(hash & (kNameSlots - 1));
    for (int probes = 0; probes < kNameSlots; ++probes) {
        const Slot& s = m_slots[slot];
        if (s.hash == 0) return slot;
        // Names are compared too, so two names of equal hash stay two modules.
        if (s.hash == hash && std::strcmp(m_modules[s.module].name, name) == 0) return slot;
        slot = (slot + 1) & (kNameSlots - 1);
    }
    return -1;
}

const Registry::Module* Registry::Find(const char* name) const {
    Guard guard(*this);
    const int slot = Lookup(GlobalUse::HashName(name), name);
    if (slot < 0 || m_slots[slot].hash == 0) return nullptr;
    return &m_modules[m_slots[slot].module];
}

Registry::Module* Registry::FindOrAdd(const char* name) {
    Guard guard(*this);
    const uint32_t hash = GlobalUse::HashName(name);
    const int slot = Lookup(hash, name);
    if (slot < 0) LimitExceeded("name slots", name);
    if (m_slots[slot].hash != 0) return &m_modules[m_slots[slot].module];

    if (m_moduleCount >= kMaxModules) LimitExceeded("module entries", name);
    const size_t length = std::strlen(name) + 1;
    // A truncated copy would no longer match its own name, so a full pool is a limit, not a cut.
    if (length > static_cast<size_t>(kNamePoolSize - m_namePoolUsed)) LimitExceeded("name pool", name);
    char* copy = m_namePool + m_namePoolUsed;
    std::memcpy(copy, name, length);
    m_namePoolUsed = static_cast<uint16_t>(m_namePoolUsed + length);

    Module& m = m_modules[m_moduleCount];
    m.name = copy;
    m.index = m_moduleCount;
    m.useCount = 0;
    m.callback = &DoNothing;
    m.numUses = 0;
    m.firstEdge = kNone;
    m.lastEdge = kNone;
    m_slots[slot] = {hash, m_moduleCount};
    ++m_moduleCount;
    ++m_namesEntered;
    return &m;
}

void Registry::ReportCycle(const char* name) {
    char text[160];
    std::snprintf(text, sizeof text, "Cycle involving %s\n", name);
    if (CycleHook hook = m_cycleHook.load(std::memory_order_relaxed)) {
        hook(text);
    } else {
        std::fputs(text, stderr);
    }
}

bool Registry::Walk(uint16_t module, bool* visited, bool* onPath) {
    visited[module] = true;
    onPath[module] = true;
    for (uint16_t e = m_modules[module].firstEdge; e != kNone; e = m_edges[e].next) {
        const uint16_t used = m_edges[e].used;
        if (onPath[used]) {
            ReportCycle(m_modules[module].name);
            onPath[module] = false;
            return true;
        }
        if (!visited[used] && Walk(used, visited, onPath)) {
            onPath[module] = false;
            return true;
        }
    }
    onPath[module] = false;
    return false;
}

void Registry::CheckCycles(Module* module) {
    if (!module) return;
    Guard guard(*this);
    bool visited[kMaxModules] = {};
    bool onPath[kMaxModules] = {};
    (void)Walk(module->index, visited, onPath);
}

void Registry::Use(const char* name) {
    Guard guard(*this);
    Module* m = FindOrAdd(name);
    ++m->useCount;
    CheckCycles(m);
}

void Registry::Register(const char* name, ShutdownCallback callback) {
    Guard guard(*this);
    Module* m = FindOrAdd(name);
    ++m->useCount;
    // A registration without a callback keeps the one the module already has.
    if (callback)
        m->callback = callback;
    else if (!m->callback)
        m->callback = &DoNothing;
    CheckCycles(m);
}

void Registry::AddDependency(const char* user, const char* used) {
    Guard guard(*this);
    Module* u = FindOrAdd(user);
    Module* d = FindOrAdd(used);
    for (uint16_t e = u->firstEdge; e != kNone; e = m_edges[e].next) {
        if (m_edges[e].used == d->index) return;
    }
    if (m_edgeCount >= kMaxEdges) LimitExceeded("edges", user);
    const uint16_t edge = m_edgeCount++;
    m_edges[edge] = {d->index, kNone};
    if (u->lastEdge == kNone) {
        u->firstEdge = edge;
    } else {
        m_edges[u->lastEdge].next = edge;
    }
    u->lastEdge = edge;
    ++u->numUses;
    ++d->useCount;
    CheckCycles(u);
}

void Registry::Sweep() {
    bool again = true;
    while (again) {
        again = false;
        for (int s = 0; s < kNameSlots; ++s) {
            if (m_slots[s].hash == 0) continue;
            Module& m = m_modules[m_slots[s].module];
            if (!m.callback || m.useCount >= 1) continue;
            const ShutdownCallback callback = m.callback;
            m.callback = nullptr;
            // The callback runs without the lock, so it may wait for a thread that uses the registry. Its
            // edges still hold what it uses until it returns, and its cleared callback cannot run twice.
            const uint32_t depth = m_depth;
            m_depth = 0;
            m_owner.store(nullptr, std::memory_order_release);
            callback();
            LockTables();
            m_depth = depth;
            // Let go of the used modules; the edges themselves stay in the pool, never reused.
            for (uint16_t e = m.firstEdge; e != kNone; e = m_edges[e].next)
                --m_modules[m_edges[e].used].useCount;
            m.firstEdge = kNone;
            m.lastEdge = kNone;
            m.numUses = 0;
            again = true;
        }
    }
}

void Registry::Release(const char* name) {
    Guard guard(*this);
    Module* m = FindOrAdd(name);
    --m->useCount;
    Sweep();
}

Registry& ProcessRegistry() {
    return g_registry;
}

GlobalUse::GlobalUse(const char* name, ShutdownCallback callback) : m_name(name) {
    g_registry.Register(name, callback);
}

GlobalUse::~GlobalUse() {
    g_registry.Release(m_name);
}

void GlobalUse::Use(const char* name) {
    g_registry.Use(name);
}
void GlobalUse::Release(const char* name) {
    g_registry.Release(name);
}
void GlobalUse::AddDependency(const char* user, const char* used) {
    g_registry.AddDependency(user, used);
}
Registry::Module* GlobalUse::FindOrAdd(const char* name) {
    return g_registry.FindOrAdd(name);
}
void GlobalUse::CheckCycles(Registry::Module* module) {
    g_registry.CheckCycles(module);
}
void GlobalUse::SetCycleHook(CycleHook hook) {
    g_registry.SetCycleHook(hook);
}

Registration::Registration(const char* name, ShutdownCallback callback,
                           std::initializer_list<const char*> uses)
    : m_use(name, callback) {
    for (const char* used : uses) GlobalUse::AddDependency(name, used);
}

// The registry's own module: released at exit like every other registration.
static Registration g_usingRegistration("Veltrane::Using::GlobalUse", nullptr,
                                        {"Veltrane::File", "Veltrane::Memory"});

}  // namespace Veltrane::Using
