// A small reader of minidump files for the tests: checks the header, the directory and every location,
// and hands back the streams it knows.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// One thread with copies of its stack bytes and raw register context. The registers are read from
// the context on demand, at fixed byte offsets.
struct DumpThread {
    uint32_t id;
    uint64_t stackStart;
    std::vector<uint8_t> stack;
    std::vector<uint8_t> context;
    uint64_t Rip() const { return Read64(0xF8); }
    uint64_t Rsp() const { return Read64(0x98); }
    // Gives 0 when the context is too short to hold the value. Rip(), for example, needs at least
    // 0xF8 + 8 = 256 bytes.
    uint64_t Read64(size_t offset) const {
        uint64_t v = 0;
        if (context.size() >= offset + 8) std::memcpy(&v, context.data() + offset, 8);
        return v;
    }
};

// A module without a CodeView record isn't an error; its signature, id and debug path simply stay
// empty.
struct DumpModule {
    uint64_t base;
    uint32_t size;
    std::u16string name;
    std::string codeViewSignature;  // "RSDS" or empty
    std::vector<uint8_t> guid;
    uint32_t age;
    std::string debugPath;
};

struct DumpMemory {
    uint64_t start;
    std::vector<uint8_t> bytes;
};

// Check `error` before anything else: reading can stop half-way, and the other fields then hold
// only what was read up to that point. `streams` keeps the raw bytes of each stream read,
// including types that aren't decoded further.
struct Minidump {
    std::string error;  // empty when the file is well formed
    uint32_t version = 0;
    uint64_t flags = 0;
    std::map<uint32_t, std::vector<uint8_t>> streams;  // by type
    std::vector<DumpThread> threads;
    std::vector<DumpModule> modules;
    std::vector<DumpMemory> memory;
    uint32_t exceptionThread = 0;
    uint32_t exceptionCode = 0;
    uint64_t exceptionAddress = 0;
    std::vector<uint64_t> exceptionParameters;
    std::vector<uint8_t> exceptionContext;
    uint16_t architecture = 0;
    uint32_t processId = 0;
};

// Loads the whole file, checks the header and directory, then decodes the streams one by one in
// directory order. Problems are recorded in `error` and not thrown. A file that can't be opened
// reads as empty and is reported as shorter than a header.
inline Minidump ReadMinidump(const std::string& path) {
    Minidump d;
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the first reason only, since later ones are often just its consequences.
    auto fail = [&d](const std::string& why) {
        if (d.error.empty()) d.error = why;
    };
    // Compares by subtraction so that no sum can overflow. In a 100-byte file, offset 90 with size
    // 20 fails because 20 is more than the 10 bytes left.
    auto in_range = [&f](uint64_t rva, uint64_t size) { return rva <= f.size() && size <= f.size() - rva; };
    // These three readers copy with memcpy because offsets in the file need not be aligned. They
    // check nothing themselves, so the range has to be checked before the call.
    auto u16 = [&f](size_t at) {
        uint16_t v;
        std::memcpy(&v, f.data() + at, 2);
        return v;
    };
    auto u32 = [&f](size_t at) {
        uint32_t v;
        std::memcpy(&v, f.data() + at, 4);
        return v;
    };
    auto u64 = [&f](size_t at) {
        uint64_t v;
        std::memcpy(&v, f.data() + at, 8);
        return v;
    };
    auto bytes = [&](uint32_t size, uint32_t rva, const char* what) {
        if (!in_range(rva, size)) {
            fail(std::string(what) + " out of the file");
            return std::vector<uint8_t>();
        }
        return std::vector<uint8_t>(f.begin() + rva, f.begin() + rva + size);
    };
    // The length counts bytes without the terminator. For "ab" it is 4: the characters are at
    // rva+4 and rva+6, and the zero must be at rva+8, which is why the range check adds 2.
    auto string_at = [&](uint32_t rva) {
        std::u16string s;
        if (!in_range(rva, 4)) {
            fail("string out of the file");
            return s;
        }
        const uint32_t len = u32(rva);
        if (len % 2 != 0 || !in_range(rva + 4ull, len + 2ull)) {
            fail("bad string");
            return s;
        }
        for (uint32_t i = 0; i < len; i += 2) s.push_back(static_cast<char16_t>(u16(rva + 4 + i)));
        if (u16(rva + 4 + len) != 0) fail("string without terminator");
        return s;
    };

    if (f.size() < 32) {
        fail("shorter than a header");
        return d;
    }
    if (u32(0) != 0x504D444D) fail("bad signature");
    d.version = u32(4);
    const uint32_t count = u32(8);
    const uint32_t dir = u32(12);
    d.flags = u64(24);
    // Each directory entry takes 12 bytes. The `ull` makes the product 64 bits wide, so a huge
    // count can't wrap round to a small size and pass.
    if (!in_range(dir, count * 12ull)) {
        fail("directory out of the file");
        return d;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t type = u32(dir + i * 12);
        const uint32_t size = u32(dir + i * 12 + 4);
        const uint32_t rva = u32(dir + i * 12 + 8);
        if (d.streams.count(type)) fail("stream type twice");
        d.streams[type] = bytes(size, rva, "stream");
        // Stops before decoding, because the cases below read straight from the file at this
        // offset and need the stream to lie inside it.
        if (!d.error.empty()) return d;
        const size_t s = rva;
        switch (type) {
            case 3: {  // threads
                const uint32_t n = u32(s);
                // A count followed by 48 bytes for each thread: 3 threads need at least 4 + 144 =
                // 148 bytes.
                if (size < 4 + n * 48ull) {
                    fail("thread list too short");
                    break;
                }
                for (uint32_t t = 0; t < n; ++t) {
                    const size_t e = s + 4 + t * 48;
                    DumpThread th;
                    th.id = u32(e);
                    th.stackStart = u64(e + 24);
                    th.stack = bytes(u32(e + 32), u32(e + 36), "stack");
                    if (u32(e + 40) != 1232) fail("context size is not 1232");
                    th.context = bytes(u32(e + 40), u32(e + 44), "context");
                    d.threads.push_back(th);
                }
                break;
            }
            case 4: {  // modules
                const uint32_t n = u32(s);
                if (size < 4 + n * 108ull) {
                    fail("module list too short");
                    break;
                }
                for (uint32_t m = 0; m < n; ++m) {
                    const size_t e = s + 4 + m * 108;
                    DumpModule mod;
                    mod.base = u64(e);
                    mod.size = u32(e + 8);
                    mod.name = string_at(u32(e + 20));
                    const uint32_t cvSize = u32(e + 76);
                    const uint32_t cvRva = u32(e + 80);
                    if (cvSize > 0) {
                        const auto cv = bytes(cvSize, cvRva, "CodeView record");
                        // 25 is the smallest full record: 4 bytes of signature, 16 of id, 4 of age
                        // and at least the zero that ends the path.
                        if (cv.size() >= 25) {
                            mod.codeViewSignature.assign(cv.begin(), cv.begin() + 4);
                            mod.guid.assign(cv.begin() + 4, cv.begin() + 20);
                            std::memcpy(&mod.age, cv.data() + 20, 4);
                            if (cv.back() != 0) fail("CodeView path without terminator");
                            mod.debugPath.assign(reinterpret_cast<const char*>(cv.data() + 24));
                        } else {
                            fail("CodeView record too short");
                        }
                    }
                    d.modules.push_back(mod);
                }
                break;
            }
            case 5: {  // memory
                const uint32_t n = u32(s);
                if (size < 4 + n * 16ull) {
                    fail("memory list too short");
                    break;
                }
                for (uint32_t m = 0; m < n; ++m) {
                    const size_t e = s + 4 + m * 16;
                    d.memory.push_back({u64(e), bytes(u32(e + 8), u32(e + 12), "memory")});
                }
                break;
            }
            case 6: {  // exception
                if (size < 168) {
                    fail("exception stream too short");
                    break;
                }
                d.exceptionThread = u32(s);
                d.exceptionCode = u32(s + 8);
                d.exceptionAddress = u64(s + 24);
                const uint32_t n = u32(s + 32);
                if (n > 15) fail("too many exception parameters");
                // The cap at 15 keeps the loop within the fixed slots: they start at offset 40 and
                // end at 40 + 15 * 8 = 160, where the location of the context begins.
                for (uint32_t p = 0; p < n && p < 15; ++p)
                    d.exceptionParameters.push_back(u64(s + 40 + p * 8));
                d.exceptionContext = bytes(u32(s + 160), u32(s + 164), "exception context");
                break;
            }
            case 7:  // system information
                if (size < 56) {
                    fail("system information too short");
                    break;
                }
                d.architecture = u16(s);
                // Called only for its checks; the text itself isn't kept.
                string_at(u32(s + 24));
                break;
            case 15:  // process information
                // The id counts only when the lowest flag bit says it is present; otherwise
                // processId stays 0.
                if (size >= 12 && (u32(s + 4) & 1)) d.processId = u32(s + 8);
                break;
            default:
                break;
        }
    }
    return d;
}

}  // namespace testing_support
