// The minidump writer: two passes over the same layout code, the first measuring, the second writing.
#include "platform/crash/Minidump.h"

#include <cpuid.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <new>

#include "platform/crash/Unwind.h"

namespace platform::minidump {
namespace {

// Writes a minidump of the running process to a descriptor. Emit runs twice over the same
// contents: the first pass only counts bytes and records in the shared layout where each piece
// lands, and the second writes the bytes with those positions filled in. Both passes must
// therefore produce the same lengths. System facts are gathered beforehand by PrepareSystemInfo,
// and StackRegion helps a caller choose the stack range to include. Layout, writer and context
// buffer are static and shared, so only one dump may be written at a time.
struct SystemInfo {
    bool ready;
    uint16_t level;
    uint16_t revision;
    uint8_t processors;
    uint32_t major, minor, build;
    uint32_t vendor[3];
    uint32_t version;
    uint32_t features;
    uint32_t amdFeatures;
    char csd[256];
};
SystemInfo g_system;

// memcpy allows any alignment of the target; the bytes come out little-endian, as x86-64 stores
// them.
void Put16(uint8_t* p, uint16_t v) {
    memcpy(p, &v, 2);
}
void Put32(uint8_t* p, uint32_t v) {
    memcpy(p, &v, 4);
}
void Put64(uint8_t* p, uint64_t v) {
    memcpy(p, &v, 8);
}

// Number of UTF-16 code units of a UTF-8 text; bad bytes count as one unit each (written as U+FFFD).
size_t Utf16Units(const char* s) {
    size_t units = 0;
    // The tests for following bytes stop at the first mismatch, and the terminator never matches,
    // so a sequence cut off at the end is not read past. Writer::String must take the same
    // branches, or its length prefix would not match its text.
    for (const auto* p = reinterpret_cast<const uint8_t*>(s); *p;) {
        if (*p < 0x80) {
            ++p;
            ++units;
        } else if ((*p & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
            p += 2;
            ++units;
        } else if ((*p & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
            p += 3;
            ++units;
        } else if ((*p & 0xF8) == 0xF0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
                   (p[3] & 0xC0) == 0x80) {
            p += 4;
            units += 2;
        } else {
            ++p;
            ++units;
        }
    }
    return units;
}

// Turns fields into a byte stream with a running position. When measuring, it moves the position
// and touches neither the buffer nor the descriptor; otherwise it fills the buffer and writes it
// out in blocks.
class Writer {
public:
    Writer(int fd, bool measuring) : m_fd(fd), m_measuring(measuring) {}

    uint32_t Position() const { return static_cast<uint32_t>(m_pos); }
    bool ok() const { return m_ok; }

    void Put(const void* data, size_t size) {
        if (!m_measuring) {
            const auto* p = static_cast<const uint8_t*>(data);
            while (size > 0) {
                const size_t room = sizeof(m_buffer) - m_used;
                const size_t n = size < room ? size : room;
                memcpy(m_buffer + m_used, p, n);
                m_used += n;
                p += n;
                size -= n;
                m_pos += n;
                // Flushing as soon as the buffer is full leaves room for at least one byte in the
                // next round, so the loop always advances.
                if (m_used == sizeof(m_buffer)) Flush();
            }
        } else {
            m_pos += size;
        }
    }
    void Zeros(size_t size) {
        static const uint8_t zeros[256] = {};
        while (size > 0) {
            const size_t n = size < sizeof(zeros) ? size : sizeof(zeros);
            Put(zeros, n);
            size -= n;
        }
    }
    void Align(size_t to) {
        // At position 92, aligning to 16 finds a remainder of 12 and adds 4 zeros, reaching 96.
        const size_t rem = m_pos % to;
        if (rem) Zeros(to - rem);
    }
    void U16(uint16_t v) { Put(&v, 2); }
    void U32(uint32_t v) { Put(&v, 4); }
    void U64(uint64_t v) { Put(&v, 8); }
    void Location(uint32_t size, uint32_t rva) {
        U32(size);
        U32(rva);
    }
    // A MINIDUMP_STRING: byte length, UTF-16 text, NUL.
    void String(const char* s) {
        // The length counts bytes without the final NUL: "abc" gives 6, although 8 bytes of text
        // follow.
        U32(static_cast<uint32_t>(Utf16Units(s) * 2));
        for (const auto* p = reinterpret_cast<const uint8_t*>(s); *p;) {
            uint32_t cp;
            if (*p < 0x80) {
                cp = *p++;
            } else if ((*p & 0xE0) == 0xC0 && (p[1] & 0xC0) == 0x80) {
                cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
                p += 2;
            } else if ((*p & 0xF0) == 0xE0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
                cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
                p += 3;
            } else if ((*p & 0xF8) == 0xF0 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80 &&
                       (p[3] & 0xC0) == 0x80) {
                cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
                p += 4;
            } else {
                cp = 0xFFFD;
                ++p;
            }
            // Code points beyond 16 bits become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
            // which gives 0xD83D and 0xDE00.
            if (cp >= 0x10000) {
                cp -= 0x10000;
                U16(static_cast<uint16_t>(0xD800 + (cp >> 10)));
                U16(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
            } else {
                U16(static_cast<uint16_t>(cp));
            }
        }
        U16(0);
    }
    // Live memory of this process; unreadable pieces are written as zeros.
    void Memory(uint64_t start, uint64_t size) {
        if (m_measuring) {
            // Only the size matters when measuring, so the memory is not read until the writing
            // pass.
            m_pos += size;
            return;
        }
        uint8_t chunk[4096];
        while (size > 0) {
            // Pieces end at page boundaries, so an unreadable page costs only its own bytes. For
            // start 0x1FF8 and size 0x20 the pieces are 8 and 24 bytes, and none exceeds the
            // 4096-byte chunk.
            const uint64_t pageEnd = (start | 0xFFF) + 1;
            uint64_t n = pageEnd - start;
            if (n > size) n = size;
            if (!crash::ReadMemory(start, chunk, n)) memset(chunk, 0, n);
            Put(chunk, n);
            start += n;
            size -= n;
        }
    }
    // Must be called after the last Put of a writing pass, or the bytes still in the buffer never
    // reach the file.
    bool Finish() {
        if (!m_measuring) Flush();
        return m_ok;
    }

private:
    void Flush() {
        // A failure is remembered while the pass carries on, so callers need to check only the
        // final result.
        if (m_used && !crash::WriteAll(m_fd, m_buffer, m_used)) m_ok = false;
        m_used = 0;
    }

    int m_fd;
    bool m_measuring;
    bool m_ok = true;
    // Offset from the start of the dump, which the format calls an RVA; it advances alike in both
    // passes.
    size_t m_pos = 0;
    size_t m_used = 0;
    uint8_t m_buffer[16384];
};

// Positions learnt by the measuring pass.
struct Layout {
    // Indexed by the stream's place in the directory, not by its type.
    uint32_t streamRva[16];
    uint32_t streamSize[16];
    uint32_t csdRva;
    uint32_t contextRva[kMaxThreads];
    uint32_t stackRva[kMaxThreads];
    uint32_t moduleNameRva[kMaxModules];
    uint32_t cvRva[kMaxModules];
    uint32_t cvSize[kMaxModules];
    uint32_t exceptionContextRva;
    uint32_t memoryRva[kMaxMemory];
};
Layout g_layout;
// Holds one encoded register set at a time; each is copied into the writer before the next is
// encoded.
uint8_t g_context[kContextSize];

bool Overlaps(uint64_t a, uint64_t asize, uint64_t b, uint64_t bsize) {
    // Ranges are half-open, so 0x1000 to 0x2000 and 0x2000 to 0x3000 merely touch and do not
    // overlap.
    return a < b + bsize && b < a + asize;
}

// Positions are often written before the piece they point to has been reached. The measuring pass
// may put any value there, since its output is only counted; the writing pass finds the real ones
// in the layout.
void Emit(Writer& w, const Contents& c, bool measuring) {
    Layout& L = g_layout;
    const size_t threads = c.threadCount < kMaxThreads ? c.threadCount : kMaxThreads;
    const size_t modules = c.moduleCount < kMaxModules ? c.moduleCount : kMaxModules;
    size_t extra = 0;
    const MemoryRange* extraRanges[kMaxMemory];
    // Picks the further memory ranges to include. Empty ranges and those that overlap a thread's
    // stack or an earlier pick are dropped whole, not trimmed, and stacks and picks together stay
    // within the table limit.
    for (size_t i = 0; i < c.memoryCount && threads + extra < kMaxMemory; ++i) {
        const MemoryRange& r = c.memory[i];
        bool clash = r.size == 0;
        for (size_t t = 0; t < threads && !clash; ++t) {
            clash = Overlaps(r.start, r.size, c.threads[t].stackStart, c.threads[t].stackSize);
        }
        for (size_t e = 0; e < extra && !clash; ++e) {
            clash = Overlaps(r.start, r.size, extraRanges[e]->start, extraRanges[e]->size);
        }
        if (!clash) extraRanges[extra++] = &r;
    }
    const size_t userStreams = c.userStreamCount < 8 ? c.userStreamCount : 8;
    // Five streams are always present; with an exception and two user streams the count is 8. The
    // most possible is 14, within the 16 slots.
    const uint32_t streamCount = static_cast<uint32_t>(5 + (c.exception ? 1 : 0) + userStreams);
    uint32_t streamType[16];
    // The types must be listed in the order in which the streams are emitted below, because begin
    // and end find their directory entry by counting.
    size_t s = 0;
    streamType[s++] = kSystemInfoStream;
    streamType[s++] = kMiscInfoStream;
    streamType[s++] = kThreadListStream;
    streamType[s++] = kModuleListStream;
    if (c.exception) streamType[s++] = kExceptionStream;
    for (size_t i = 0; i < userStreams; ++i) streamType[s++] = c.userStreams[i].type;
    streamType[s++] = kMemoryListStream;

    // Header.
    w.U32(kSignature);
    w.U32(kVersion);
    w.U32(streamCount);
    // The directory follows directly after the header, whose fields add up to 32 bytes.
    w.U32(32);
    w.U32(0);
    w.U32(c.timeStamp);
    w.U64(c.flags);
    // Directory.
    for (uint32_t i = 0; i < streamCount; ++i) {
        // Each entry takes 12 bytes. With five streams the directory ends at 32 + 60 = 92, and the
        // first stream starts at 96 after alignment.
        w.U32(streamType[i]);
        w.Location(L.streamSize[i], L.streamRva[i]);
    }
    size_t stream = 0;
    auto begin = [&]() {
        w.Align(16);
        if (measuring) L.streamRva[stream] = w.Position();
    };
    auto end = [&]() {
        // Only bytes between begin and end count as the stream. Strings, contexts and memory are
        // placed after end and are reached through their own positions.
        if (measuring) L.streamSize[stream] = w.Position() - L.streamRva[stream];
        ++stream;
    };

    // System information.
    begin();
    const SystemInfo& si = g_system;
    w.U16(kArchitectureAmd64);
    w.U16(si.level);
    w.U16(si.revision);
    uint8_t small[2] = {si.processors, 1};
    w.Put(small, 2);
    w.U32(si.major);
    w.U32(si.minor);
    w.U32(si.build);
    w.U32(kPlatformLinux);
    w.U32(L.csdRva);
    w.U16(0);
    w.U16(0);
    w.U32(si.vendor[0]);
    w.U32(si.vendor[1]);
    w.U32(si.vendor[2]);
    w.U32(si.version);
    w.U32(si.features);
    w.U32(si.amdFeatures);
    end();
    w.Align(4);
    if (measuring) L.csdRva = w.Position();
    w.String(si.csd);

    // Process information: the process id.
    begin();
    // The record's own size: six fields of four bytes.
    w.U32(24);
    w.U32(1);
    w.U32(static_cast<uint32_t>(crash::ProcessId()));
    w.U32(0);
    w.U32(0);
    w.U32(0);
    end();

    // Threads.
    begin();
    w.U32(static_cast<uint32_t>(threads));
    for (size_t i = 0; i < threads; ++i) {
        const Thread& t = c.threads[i];
        w.U32(t.threadId);
        w.U32(0);  // suspend count
        w.U32(0);  // priority class
        w.U32(0);  // priority
        w.U64(0);  // thread environment block
        w.U64(t.stackStart);
        // The memory list below gives the same position, so the stack bytes are stored once and
        // found from both places.
        w.Location(static_cast<uint32_t>(t.stackSize), L.stackRva[i]);
        w.Location(kContextSize, L.contextRva[i]);
    }
    end();
    for (size_t i = 0; i < threads; ++i) {
        w.Align(16);
        if (measuring) L.contextRva[i] = w.Position();
        if (c.threads[i].context) {
            // Encoding is skipped when measuring, because only the fixed size of the context
            // counts then.
            if (!measuring) EncodeContext(*c.threads[i].context, g_context);
            w.Put(g_context, kContextSize);
        } else {
            // A thread without registers still gets a full-sized block, so its location entry
            // stays valid.
            w.Zeros(kContextSize);
        }
    }

    // Modules.
    begin();
    w.U32(static_cast<uint32_t>(modules));
    for (size_t i = 0; i < modules; ++i) {
        const Module& m = c.modules[i];
        w.U64(m.base);
        w.U32(m.size);
        w.U32(0);  // checksum
        w.U32(m.timeStamp);
        w.U32(L.moduleNameRva[i]);
        w.Zeros(52);  // no version resource
        w.Location(L.cvSize[i], L.cvRva[i]);
        w.Location(0, 0);  // misc record
        w.U64(0);
        w.U64(0);
    }
    end();
    for (size_t i = 0; i < modules; ++i) {
        const Module& m = c.modules[i];
        w.Align(4);
        if (measuring) L.moduleNameRva[i] = w.Position();
        w.String(m.path ? m.path : "");
        if (m.hasCodeView) {
            w.Align(4);
            if (measuring) L.cvRva[i] = w.Position();
            w.U32(kCodeViewRsds);
            w.Put(m.guid, 16);
            w.U32(m.age);
            const char* debug = m.debugPath ? m.debugPath : "";
            w.Put(debug, strlen(debug) + 1);
            // Covers signature, GUID, age and the path with its NUL: for the path "a.so" that is 4
            // + 16 + 4 + 5 = 29 bytes.
            if (measuring) L.cvSize[i] = w.Position() - L.cvRva[i];
        } else if (measuring) {
            L.cvRva[i] = 0;
            L.cvSize[i] = 0;
        }
    }

    // Exception.
    if (c.exception) {
        const Exception& e = *c.exception;
        begin();
        w.U32(e.threadId);
        w.U32(0);
        w.U32(e.code);
        w.U32(0);  // flags
        w.U64(0);  // nested record
        w.U64(e.address);
        const uint32_t n = e.parameterCount < 15 ? e.parameterCount : 15;
        w.U32(n);
        w.U32(0);
        // All 15 slots are written whatever the count, as the record has a fixed size; unused ones
        // are zero.
        for (uint32_t i = 0; i < 15; ++i) w.U64(i < n ? e.parameters[i] : 0);
        w.Location(kContextSize, L.exceptionContextRva);
        end();
        w.Align(16);
        // The exception has a context copy of its own, apart from the one in the thread list, so
        // the two may differ.
        if (measuring) L.exceptionContextRva = w.Position();
        if (e.context) {
            if (!measuring) EncodeContext(*e.context, g_context);
            w.Put(g_context, kContextSize);
        } else {
            w.Zeros(kContextSize);
        }
    }

    // User streams.
    for (size_t i = 0; i < userStreams; ++i) {
        begin();
        w.Put(c.userStreams[i].data, c.userStreams[i].size);
        end();
    }

    // Memory: the stacks first, then the further ranges.
    begin();
    size_t stacks = 0;
    // Must count just the stacks that the next loop does not skip, or the number would disagree
    // with the entries.
    for (size_t i = 0; i < threads; ++i) stacks += c.threads[i].stackSize > 0 ? 1 : 0;
    w.U32(static_cast<uint32_t>(stacks + extra));
    for (size_t i = 0; i < threads; ++i) {
        if (c.threads[i].stackSize == 0) continue;
        w.U64(c.threads[i].stackStart);
        w.Location(static_cast<uint32_t>(c.threads[i].stackSize), L.stackRva[i]);
    }
    for (size_t i = 0; i < extra; ++i) {
        w.U64(extraRanges[i]->start);
        w.Location(static_cast<uint32_t>(extraRanges[i]->size), L.memoryRva[i]);
    }
    end();
    for (size_t i = 0; i < threads; ++i) {
        w.Align(16);
        if (measuring) L.stackRva[i] = w.Position();
        // Live memory may change between the passes without harm, as the sizes come from the
        // contents and not from what is read.
        w.Memory(c.threads[i].stackStart, c.threads[i].stackSize);
    }
    for (size_t i = 0; i < extra; ++i) {
        w.Align(16);
        if (measuring) L.memoryRva[i] = w.Position();
        w.Memory(extraRanges[i]->start, extraRanges[i]->size);
    }
}

// Static, so its 16 KB buffer takes no room on the stack of the crashing thread.
Writer g_writer(-1, true);

}  // namespace

void PrepareSystemInfo() {
    SystemInfo& si = g_system;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(0, &a, &b, &c, &d)) {
        // The vendor text is spread over ebx, edx and ecx, in that order.
        si.vendor[0] = b;
        si.vendor[1] = d;
        si.vendor[2] = c;
    }
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        si.version = a;
        si.features = d;
        unsigned family = (a >> 8) & 0xF;
        unsigned model = (a >> 4) & 0xF;
        // The extended family counts only when the base family is 15, and the extended model only
        // from family 6 up. The value 0x000906EA gives family 6, model 0x9E and stepping 10, so
        // the level is 6 and the revision 0x9E0A.
        if (family == 0xF) family += (a >> 20) & 0xFF;
        if (family >= 6) model |= ((a >> 16) & 0xF) << 4;
        si.level = static_cast<uint16_t>(family);
        si.revision = static_cast<uint16_t>((model << 8) | (a & 0xF));
    }
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) si.amdFeatures = d;
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // Clamped to 1 through 255 to fit one byte; an error result of -1 becomes 1.
    si.processors = static_cast<uint8_t>(n > 255 ? 255 : (n < 1 ? 1 : n));
    utsname u{};
    if (uname(&u) == 0) {
        unsigned parts[3] = {0, 0, 0};
        int part = 0;
        // Reads up to three numbers and stops at the first other character: "5.15.0-91-generic"
        // gives 5, 15 and 0.
        for (const char* p = u.release; *p && part < 3; ++p) {
            if (*p >= '0' && *p <= '9') {
                parts[part] = parts[part] * 10 + static_cast<unsigned>(*p - '0');
            } else if (*p == '.') {
                ++part;
            } else {
                break;
            }
        }
        si.major = parts[0];
        si.minor = parts[1];
        si.build = parts[2];
        size_t pos = 0;
        auto add = [&](const char* text) {
            // Text that does not fit is cut, with one byte kept for the terminator.
            for (; *text && pos + 1 < sizeof(si.csd); ++text) si.csd[pos++] = *text;
        };
        add(u.sysname);
        add(" ");
        add(u.release);
        add(" ");
        add(u.version);
        add(" ");
        add(u.machine);
        si.csd[pos] = '\0';
    }
    si.ready = true;
}

bool Write(int fd, const Contents& contents) {
    if (fd < 0) return false;
    if (!g_system.ready) {
        // Only the kernel's own description is unknown then; the rest of the dump stands.
        g_system.processors = 1;
        g_system.ready = true;
    }
    memset(&g_layout, 0, sizeof(g_layout));
    // Rebuilding the writer in place resets its position, buffer fill and error state for each
    // pass; it owns nothing that would need destroying first.
    new (&g_writer) Writer(fd, true);
    Emit(g_writer, contents, true);
    new (&g_writer) Writer(fd, false);
    Emit(g_writer, contents, false);
    return g_writer.Finish();
}

bool StackRegion(uint64_t sp, uint64_t limit, uint64_t* start, uint64_t* size) {
    // Static because of its size, which makes this function unfit for use by two threads at once.
    static unwind::Mapping maps[1024];
    const size_t n = unwind::ReadMappings(maps, sizeof(maps) / sizeof(maps[0]));
    // Starts 128 bytes below the stack pointer, since x86-64 functions may keep data in that red
    // zone, and rounds down to 16: 0x1238 becomes 0x11B8, then 0x11B0.
    const uint64_t low = (sp >= 128 ? sp - 128 : 0) & ~uint64_t{15};
    for (size_t i = 0; i < n; ++i) {
        if (sp >= maps[i].start && sp < maps[i].end && maps[i].readable) {
            // The lowered start must not leave the mapping that holds the stack pointer, as the
            // memory below may belong to something else.
            const uint64_t from = low < maps[i].start ? maps[i].start : low;
            uint64_t to = maps[i].end;
            // The limit counts from the lowered start, so the innermost frames are kept and the
            // outermost are cut.
            if (to - from > limit) to = from + limit;
            *start = from;
            *size = to - from;
            return true;
        }
    }
    return false;
}

void EncodeContext(const crash::ThreadContext& x, uint8_t* out) {
    memset(out, 0, kContextSize);
    Put32(out + 0x30, kContextAmd64Full);
    uint32_t mxcsr = 0;
    // MXCSR sits at byte 24 of the FXSAVE area; without float state it stays 0.
    if (x.hasFloat) memcpy(&mxcsr, x.fxsave + 24, 4);
    Put32(out + 0x34, mxcsr);
    Put16(out + 0x38, x.cs);
    Put16(out + 0x3E, x.fs);
    Put16(out + 0x40, x.gs);
    Put16(out + 0x42, 0x2B);  // the user data segment of x86-64 Linux (ss is not in the signal frame)
    Put16(out + 0x3A, 0x2B);
    Put16(out + 0x3C, 0x2B);
    Put32(out + 0x44, static_cast<uint32_t>(x.eflags));
    // The order is that of the context record, not of ThreadContext: rcx and rdx come before rbx,
    // and rsp is fifth, landing at 0x78 + 4 * 8 = 0x98. The sixteen registers end at 0xF8, where
    // rip follows.
    const uint64_t regs[] = {x.rax, x.rcx, x.rdx, x.rbx, x.rsp, x.rbp, x.rsi, x.rdi,
                             x.r8,  x.r9,  x.r10, x.r11, x.r12, x.r13, x.r14, x.r15};
    for (size_t i = 0; i < 16; ++i) Put64(out + 0x78 + i * 8, regs[i]);
    Put64(out + 0xF8, x.rip);
    if (x.hasFloat) memcpy(out + 0x100, x.fxsave, 512);
}

}  // namespace platform::minidump
