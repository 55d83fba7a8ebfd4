// The open-file object's reference count and the counted record of callers.
#include "tessary/io/IOFileObject.h"

#include "tessary/ExtensionPoints.h"

namespace System_Tessary {

IOFileObject::IOFileObject() = default;
// The defaulted destructor frees only what the smart pointers own: the handler, the error handler
// and the lock. Raw pointers such as the stream, the archive and the per-layer states are left
// alone, so they must be dealt with before the delete.
IOFileObject::~IOFileObject() = default;

void AddRef(IOFileObject* file) {
    // A new object starts at zero references, so the first AddRef brings it to 1.
    if (file != nullptr) file->references.fetch_add(1, std::memory_order_relaxed);
}

void Release(IOFileObject* file) {
    if (file == nullptr) return;
    // fetch_sub returns the count before the subtraction: with two references, the first Release
    // sees 2 and returns, the second sees 1 and closes. The acquire-release order makes other
    // threads' earlier writes visible before the object is destroyed.
    if (file->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Close runs while the object is still whole, and its result is ignored, so the delete follows
    // even if it fails. The count is already zero here: a layer that wrapped this file in a
    // temporary HZFILERecord would raise it to 1 and enter this path again.
    IOStackOperation operation{};
    operation.operation = IO_CLOSE;
    operation.file = file;
    (void)Dispatch(file->stack, &operation);
    delete file;
}

}  // namespace System_Tessary

namespace Veltrane::Tessary {

using namespace System_Tessary;

HZFILERecord::HZFILERecord(IOFileObject* file) : m_file(file) {
    AddRef(m_file);
}
HZFILERecord::HZFILERecord(const HZFILERecord& other) : m_file(other.m_file) {
    AddRef(m_file);
}
HZFILERecord::HZFILERecord(HZFILERecord&& other) noexcept : m_file(other.m_file) {
    other.m_file = nullptr;
}
HZFILERecord& HZFILERecord::operator=(const HZFILERecord& other) {
    if (this != &other) {
        // Count the new file first and switch m_file before the release, since dropping the old
        // reference can run a whole Close.
        AddRef(other.m_file);
        IOFileObject* old = m_file;
        m_file = other.m_file;
        System_Tessary::Release(old);
    }
    return *this;
}
HZFILERecord& HZFILERecord::operator=(HZFILERecord&& other) noexcept {
    if (this != &other) {
        // The count of the moved file stays the same. If both records held one file with a count
        // of 2, releasing the old reference leaves 1.
        IOFileObject* old = m_file;
        m_file = other.m_file;
        other.m_file = nullptr;
        System_Tessary::Release(old);
    }
    return *this;
}
HZFILERecord::~HZFILERecord() {
    System_Tessary::Release(m_file);
}
HZFILERecord HZFILERecord::Adopt(IOFileObject* file) {
    HZFILERecord record;
    // Set directly, because the counting constructor would turn a count of 1 into 2 and the file
    // would never close.
    record.m_file = file;
    return record;
}
void HZFILERecord::Reset() {
    IOFileObject* old = m_file;
    m_file = nullptr;
    System_Tessary::Release(old);
}

namespace {
IOStackOperation MakeOperation(IOFileObject* file, uint32_t operation) {
    IOStackOperation op{};
    op.operation = operation;
    op.file = file;
    return op;
}
}  // namespace

bool HZFILERecord::Read(void* buffer, int64_t offset, uint32_t* length, uint32_t flags) const {
    if (m_file == nullptr) return false;
    IOStackOperation op = MakeOperation(m_file, IO_READ);
    op.data = buffer;
    op.offset = offset;
    op.length = *length;
    op.flags = flags;
    // The length goes in as the request and comes back as what the stack left in the operation, or
    // 0 on failure. An empty record returns earlier and leaves it unchanged.
    const bool ok = Dispatch(m_file->stack, &op);
    *length = ok ? op.length : 0;
    return ok;
}

bool HZFILERecord::Write(const void* buffer, int64_t offset, uint32_t* length) const {
    if (m_file == nullptr) return false;
    IOStackOperation op = MakeOperation(m_file, IO_WRITE);
    // The operation has one non-const data pointer for both directions, so layers must not modify
    // the buffer of a write.
    op.data = const_cast<void*>(buffer);
    op.offset = offset;
    op.length = *length;
    const bool ok = Dispatch(m_file->stack, &op);
    *length = ok ? op.length : 0;
    return ok;
}

bool HZFILERecord::Flush() const {
    if (m_file == nullptr) return true;
    IOStackOperation op = MakeOperation(m_file, IO_FLUSH);
    return Dispatch(m_file->stack, &op);
}

uint64_t HZFILERecord::GetSize() const {
    if (m_file == nullptr) return ~0ull;
    IOStackOperation op = MakeOperation(m_file, IO_GET_SIZE);
    if (!Dispatch(m_file->stack, &op)) return ~0ull;
    return static_cast<uint64_t>(op.size);
}

bool HZFILERecord::SetSize(int64_t size) const {
    if (m_file == nullptr) return false;
    IOStackOperation op = MakeOperation(m_file, IO_SET_SIZE);
    op.size = size;
    return Dispatch(m_file->stack, &op);
}

bool HZFILERecord::SetPosition(int64_t offset) const {
    if (m_file == nullptr) return false;
    IOStackOperation op = MakeOperation(m_file, IO_SET_POSITION);
    op.offset = offset;
    return Dispatch(m_file->stack, &op);
}

bool HZFILERecord::Reopen() const {
    if (m_file == nullptr) return false;
    IOStackOperation op = MakeOperation(m_file, IO_REOPEN);
    return Dispatch(m_file->stack, &op);
}

bool HZFILERecord::Purge() const {
    if (m_file == nullptr) return false;
    IOStackOperation op = MakeOperation(m_file, IO_PURGE);
    return Dispatch(m_file->stack, &op);
}

bool HZFILERecord::GetPhysicalSpan(int64_t* offset, int64_t* length, uint8_t flag) const {
    if (m_file == nullptr) return false;
    IOStackOperation op = MakeOperation(m_file, IO_GET_PHYSICAL_SPAN);
    op.offset = *offset;
    op.size = *length;
    op.localOnly = flag;
    // The caller's span is overwritten only on success.
    if (!Dispatch(m_file->stack, &op)) return false;
    *offset = op.offset;
    *length = op.size;
    return true;
}

void HZFILERecord::SetVerifierBase(uint64_t base) const {
    if (m_file == nullptr || m_file->chunkMD5State == nullptr) return;
    // This bypasses the stack, and without an installed hook the base is silently not set.
    if (const auto hook = GetVerificationHooks().setChunkVerifierBase) hook(m_file->chunkMD5State, base);
}

}  // namespace Veltrane::Tessary
