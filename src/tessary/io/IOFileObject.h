// The open-file object of the IO stack and the caller's counted reference to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/file/File.h"
#include "tessary/io/IOLayerTable.h"

namespace Veltrane::Tessary {
class TsrErrorHandler;
}  // namespace Veltrane::Tessary

namespace System_Tessary {

class IOHandler;

// Owns an object whose type is declared above this header (handlers come with the archived-file layer):
// the deleter is taken where the object is made, so destroying the owner needs no complete type.
template <class T>
struct LateDeleter {
    void (*destroy)(T*) = nullptr;
    void operator()(T* object) const {
        if (destroy != nullptr) destroy(object);
    }
};
template <class T>
using LateOwned = std::unique_ptr<T, LateDeleter<T>>;

// Takes over an object made by the caller, where its type is complete.
template <class T, class U>
LateOwned<T> Own(std::unique_ptr<U> object) {
    return LateOwned<T>(object.release(), LateDeleter<T>{[](T* doomed) { delete doomed; }});
}

// A read or write entry of a handler: (handler, buffer, offset, in/out length).
using IOReadEntry = bool (*)(IOHandler* handler, void* buffer, uint64_t offset, uint32_t* length);
using IOWriteEntry = bool (*)(IOHandler* handler, const void* buffer, uint64_t offset, uint32_t length);

// State of the memory file layer.
struct MemoryFileState;

// One open file of the library (inside an archive, on disk or in memory) with its composed stack.
struct IOFileObject {
    Veltrane::Tessary::FileBlockEntry entry{};
    uint32_t blockIndex = 0;
    uint64_t position = 0;
    Veltrane::File::StreamRecord* stream = nullptr;
    std::string name;
    LateOwned<IOHandler> handler;
    LateOwned<Veltrane::Tessary::TsrErrorHandler> errorHandler;
    const IOLayerTable* stack = nullptr;
    Veltrane::Tessary::TsrArchive* archive = nullptr;  // counted; none for disk files
    Veltrane::Tessary::ArchiveHandle sourceArchive = 0;
    Veltrane::Tessary::TsrArchive* sourceArchivePtr = nullptr;  // counted when not the owner
    IOReadEntry readEntry = nullptr;
    IOWriteEntry writeEntry = nullptr;
    std::atomic<int32_t> references{0};
    // Per-layer state.
    void* verifyState = nullptr;
    std::unique_ptr<std::recursive_mutex> lockState;
    MemoryFileState* memoryState = nullptr;
    void* unbufferedState = nullptr;
    void* alignState = nullptr;
    void* writeCheckState = nullptr;
    void* patchState = nullptr;
    void* chunkMD5State = nullptr;
    uint64_t baseOffset = 0;
    uint8_t repairAttempted = 0;
    uint8_t patchChainComplete = 1;

    IOFileObject();
    ~IOFileObject();
    IOFileObject(const IOFileObject&) = delete;
    IOFileObject& operator=(const IOFileObject&) = delete;
};

// Adds a reference; the last Release runs Close through the stack and frees the object.
void AddRef(IOFileObject* file);
void Release(IOFileObject* file);

}  // namespace System_Tessary

namespace Veltrane::Tessary {

// The caller's counted reference to an IOFileObject.
class HZFILERecord {
public:
    HZFILERecord() = default;
    // Takes a new reference.
    explicit HZFILERecord(System_Tessary::IOFileObject* file);
    HZFILERecord(const HZFILERecord& other);
    HZFILERecord(HZFILERecord&& other) noexcept;
    HZFILERecord& operator=(const HZFILERecord& other);
    HZFILERecord& operator=(HZFILERecord&& other) noexcept;
    ~HZFILERecord();

    // Takes over a reference the caller holds.
    static HZFILERecord Adopt(System_Tessary::IOFileObject* file);
    void Reset();
    // Gives up the reference without dropping it.
    System_Tessary::IOFileObject* Detach() {
        System_Tessary::IOFileObject* file = m_file;
        m_file = nullptr;
        return file;
    }
    System_Tessary::IOFileObject* Get() const { return m_file; }
    System_Tessary::IOFileObject* operator->() const { return m_file; }
    explicit operator bool() const { return m_file != nullptr; }

    // Operations through the file's stack; each fails on an empty record.
    [[nodiscard]] bool Read(void* buffer, int64_t offset, uint32_t* length, uint32_t flags = 0) const;
    [[nodiscard]] bool Write(const void* buffer, int64_t offset, uint32_t* length) const;
    // An empty record counts as success.
    [[nodiscard]] bool Flush() const;
    // All ones on failure.
    uint64_t GetSize() const;
    // Fails on an empty record (a size cannot be set on nothing).
    [[nodiscard]] bool SetSize(int64_t size) const;
    [[nodiscard]] bool SetPosition(int64_t offset) const;
    [[nodiscard]] bool Reopen() const;
    [[nodiscard]] bool Purge() const;
    [[nodiscard]] bool GetPhysicalSpan(int64_t* offset, int64_t* length, uint8_t flag) const;
    // Sets the base offset of the object's per-chunk MD5 state, when it has one.
    void SetVerifierBase(uint64_t base) const;

private:
    System_Tessary::IOFileObject* m_file = nullptr;
};

}  // namespace Veltrane::Tessary
