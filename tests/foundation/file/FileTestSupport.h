// Small helpers shared by the file stack's tests: file contents, the thread's last error, a test layer.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/file/FileLayer.h"

namespace file_test {

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline uint32_t Kind() {
    return Veltrane::File::GetThreadErrorState()->kind;
}

inline uint32_t Code() {
    return Veltrane::File::GetThreadErrorState()->win32Code;
}

inline std::string LastText() {
    const auto* head = Veltrane::File::GetThreadErrorState()->chain;
    return head != nullptr ? head->text : "";
}

// A layer table with every slot empty; tests fill the slots they need.
inline Veltrane::File::LayerTable EmptyTable(const char* name) {
    Veltrane::File::LayerTable table{};
    table.name = name;
    return table;
}

// Puts a stack in the process-wide holder for the test's duration and restores the old one.
class ScopedGlobalStack {
public:
    explicit ScopedGlobalStack(Veltrane::File::Stack stack) : m_saved(Veltrane::File::GetCurrentStack()) {
        Veltrane::File::GetGlobalStack().Replace(std::move(stack));
    }
    ~ScopedGlobalStack() { Veltrane::File::GetGlobalStack().Replace(std::move(m_saved)); }
    ScopedGlobalStack(const ScopedGlobalStack&) = delete;
    ScopedGlobalStack& operator=(const ScopedGlobalStack&) = delete;

private:
    Veltrane::File::Stack m_saved;
};

// The current stack with one more layer on top, installed for the test's duration.
class ScopedLayer {
public:
    explicit ScopedLayer(const Veltrane::File::LayerTable* table) : m_scoped(Pushed(table)) {}

private:
    static Veltrane::File::Stack Pushed(const Veltrane::File::LayerTable* table) {
        Veltrane::File::Stack stack = Veltrane::File::GetCurrentStack();
        Veltrane::File::PushLayer(stack, table);
        return stack;
    }
    ScopedGlobalStack m_scoped;
};

}  // namespace file_test
