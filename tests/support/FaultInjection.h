// Failing layers for tests: a memory layer that fails the Nth allocation and every later one, and a file
// layer that fails the Nth write and every later one, both on the process-wide stacks. Armed per case,
// passing everything through when disarmed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/file/FileErrorState.h"
#include "foundation/file/FileLayer.h"
#include "foundation/memory/Memory.h"
#include "platform/error/Win32Error.h"

namespace testing_support {

namespace detail {
inline int g_allocationFailFrom = 0;
inline int g_allocationAttempts = 0;

inline bool FailingAllocationPass(Veltrane::Memory::Layer* layer, Veltrane::Memory::Request& request) {
    ++g_allocationAttempts;
    if (g_allocationFailFrom != 0 && g_allocationAttempts >= g_allocationFailFrom) {
        if (request.operation == Veltrane::Memory::OP_REALLOCATE) request.oldPointer = request.pointer;
        request.pointer = nullptr;
        return false;
    }
    return Veltrane::Memory::PassDown(layer, request);
}

// Fails allocations and reallocations while armed; frees and queries pass through.
inline constinit const Veltrane::Memory::Layer g_failingAllocationsLayer =
    Veltrane::Memory::MakeLayer(&g_failingAllocationsLayer, "FailingAllocations",
                                {{Veltrane::Memory::OP_ALLOCATE, &FailingAllocationPass},
                                 {Veltrane::Memory::OP_REALLOCATE, &FailingAllocationPass}});
}  // namespace detail

// Allocations and reallocations through the process-wide memory stack. The layer stays on the stack once
// pushed (a memory stack has no removal); disarmed it only counts. Private stacks can push
// detail::g_failingAllocationsLayer themselves and arm it the same way.
class FailingAllocations {
public:
    explicit FailingAllocations(bool onProcessStack = true) {
        if (onProcessStack) {
            static const bool pushed = Veltrane::Memory::PushLayer(detail::g_failingAllocationsLayer);
            EXPECT_TRUE(pushed) << "the failing memory layer could not be pushed";
        }
        Disarm();
    }
    ~FailingAllocations() { Disarm(); }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    // Fails the nth allocation from now (1-based) and every one after it.
    void Arm(int nth) {
        detail::g_allocationAttempts = 0;
        detail::g_allocationFailFrom = nth;
    }
    void Disarm() { detail::g_allocationFailFrom = 0; }
    // Allocations seen since the last Arm.
    int Attempts() const { return detail::g_allocationAttempts; }
};

// Writes (Write and WriteAt), and with WRITES_AND_SIZES size changes too, through the process-wide file
// stack, for as long as the object lives. A failed call reports a full disk, as the disk layer would. Armed
// and counted across threads (a write-behind fails as well).
class FailingWrites {
public:
    enum Scope { WRITES, WRITES_AND_SIZES };

    explicit FailingWrites(Scope scope = WRITES) : m_saved(Veltrane::File::GetCurrentStack()) {
        Veltrane::File::Stack stack = m_saved;
        Veltrane::File::PushLayer(stack, scope == WRITES ? &kWrites : &kWritesAndSizes);
        Veltrane::File::GetGlobalStack().Replace(std::move(stack));
        Disarm();
    }
    ~FailingWrites() { Veltrane::File::GetGlobalStack().Replace(std::move(m_saved)); }
    FailingWrites(const FailingWrites&) = delete;
    FailingWrites& operator=(const FailingWrites&) = delete;

    // Fails the nth call from now (1-based) and every one after it.
    void Arm(int nth) {
        s_attempts = 0;
        s_failFrom = nth;
    }
    void Disarm() { s_failFrom = 0; }
    int Attempts() const { return s_attempts; }

private:
    static bool Fails() {
        const int attempt = ++s_attempts;
        const int from = s_failFrom;
        if (from == 0 || attempt < from) return false;
        Veltrane::File::SetError(Veltrane::File::ERROR_KIND_DISK_FULL, platform::win32::kDiskFull);
        return true;
    }
    static bool Write(Veltrane::File::StackNode* node, Veltrane::File::Request* request) {
        if (!Fails()) return Veltrane::File::DispatchLower(node, request);
        request->byteCount = 0;
        return false;
    }
    static bool SetSize(Veltrane::File::StackNode* node, Veltrane::File::Request* request) {
        return !Fails() && Veltrane::File::DispatchLower(node, request);
    }

    static inline std::atomic<int> s_failFrom{0};
    static inline std::atomic<int> s_attempts{0};
    static constexpr Veltrane::File::LayerTable kWrites = Veltrane::File::MakeLayerTable(
        "FailingWrites", {{Veltrane::File::OP_WRITE, &Write}, {Veltrane::File::OP_WRITE_AT, &Write}});
    static constexpr Veltrane::File::LayerTable kWritesAndSizes =
        Veltrane::File::MakeLayerTable("FailingWritesAndSizes", {{Veltrane::File::OP_WRITE, &Write},
                                                                 {Veltrane::File::OP_WRITE_AT, &Write},
                                                                 {Veltrane::File::OP_SET_SIZE, &SetSize}});

    Veltrane::File::Stack m_saved;
};

}  // namespace testing_support
