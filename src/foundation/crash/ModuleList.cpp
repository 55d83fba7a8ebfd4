// Module records from the loader's list: ELF images identified by their build ids.
#include "foundation/crash/ModuleList.h"

#include <cstring>

#include "foundation/crash/CrashText.h"
#include "platform/crash/Unwind.h"

namespace Veltrane::Debug {
namespace {

// Turns the loader's module list into fixed-size ModuleRecord values, finds the one that covers an
// address, and prints a record as text. EnumerateModules and SnapshotModules both run ListModules
// with a lambda that gets its state through the user pointer and fills records here. The record is
// zeroed first, so a field that ELF has no value for stays 0 and a module without a build id keeps
// an empty debug path.
void FillRecord(const platform::unwind::Module& m, ModuleRecord* out) {
    memset(out, 0, sizeof(*out));
    out->base = static_cast<uintptr_t>(m.base);
    // Saturates instead of truncating: a span of 4 GiB would otherwise become 0 and match no
    // address.
    out->size = static_cast<uint32_t>(m.size > 0xFFFFFFFFull ? 0xFFFFFFFFull : m.size);
    CopyText(out->imagePath, sizeof(out->imagePath), m.path);
    const char* slash = strrchr(m.path, '/');
    CopyText(out->baseName, sizeof(out->baseName), slash ? slash + 1 : m.path);
    // A 20-byte build id is kept whole in buildId, while guid gets its first 16 bytes; one longer
    // than 32 is cut.
    out->buildIdSize = m.buildIdSize < sizeof(out->buildId) ? m.buildIdSize : sizeof(out->buildId);
    memcpy(out->buildId, m.buildId, out->buildIdSize);
    if (out->buildIdSize > 0) {
        // The build id stands in for the debug GUID; the image itself is the file that carries it.
        memcpy(out->guid, m.buildId, out->buildIdSize < 16 ? out->buildIdSize : 16);
        CopyText(out->debugPath, sizeof(out->debugPath), m.path);
    }
}

struct Forward {
    ModuleCallback callback;
    void* user;
};

struct Snapshot {
    ModuleRecord* out;
    size_t capacity;
    size_t count;
};

}  // namespace

bool EnumerateModules(ModuleCallback callback, void* user) {
    if (!callback) return false;
    Forward forward{callback, user};
    const size_t n = platform::unwind::ListModules(
        [](const platform::unwind::Module& m, void* p) {
            auto* f = static_cast<Forward*>(p);
            // The record lives for one call of the callback, which must copy whatever it wants to
            // keep.
            ModuleRecord record;
            FillRecord(m, &record);
            return f->callback(record, f->user);
        },
        &forward);
    return n > 0;
}

size_t SnapshotModules(ModuleRecord* out, size_t capacity) {
    if (!out || capacity == 0) return 0;
    Snapshot snap{out, capacity, 0};
    platform::unwind::ListModules(
        [](const platform::unwind::Module& m, void* p) {
            auto* s = static_cast<Snapshot*>(p);
            FillRecord(m, &s->out[s->count++]);
            // Stops the listing when the last slot is filled; the capacity check above makes the
            // first write fit.
            return s->count < s->capacity;
        },
        &snap);
    return snap.count;
}

const ModuleRecord* FindModule(const ModuleRecord* modules, size_t count, uintptr_t address) {
    for (size_t i = 0; i < count; ++i) {
        if (address >= modules[i].base && address - modules[i].base < modules[i].size) return &modules[i];
    }
    return nullptr;
}

void FormatModuleLine(const ModuleRecord& m, char* out, size_t capacity) {
    const uint8_t* g = m.guid;
    // The first three GUID parts are read as little-endian numbers, so bytes 01 02 03 04 print as
    // 04030201; the last eight bytes print in stored order.
    const uint32_t data1 = static_cast<uint32_t>(g[0]) | (static_cast<uint32_t>(g[1]) << 8) |
                           (static_cast<uint32_t>(g[2]) << 16) | (static_cast<uint32_t>(g[3]) << 24);
    const unsigned data2 = static_cast<unsigned>(g[4] | (g[5] << 8));
    const unsigned data3 = static_cast<unsigned>(g[6] | (g[7] << 8));
    size_t n = FormatText(
        out, capacity,
        "DBG-MODULE<%p %08x \"%s\" \"%s\" %u {%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x} %u %u",
        reinterpret_cast<void*>(m.base), m.size, m.baseName, m.debugPath, m.signature, data1, data2, data3,
        g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15], m.age, m.timeStamp);
    // The test of n comes first because capacity - n would wrap to a huge size once the text has
    // filled the buffer.
    if (m.buildValue != 0 && n < capacity) n += FormatText(out + n, capacity - n, " %8x", m.buildValue);
    if (n < capacity) FormatText(out + n, capacity - n, ">");
}

}  // namespace Veltrane::Debug
