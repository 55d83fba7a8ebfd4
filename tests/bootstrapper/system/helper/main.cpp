// Child program of the system-helper tests.
//   bootstrapper_system_helper write ROOT PREFIX COUNT: sets COUNT values PREFIX0.. under one user key of the
//   registry rooted at ROOT, each in its own locked write; exits 0 when every write succeeded.
//   bootstrapper_system_helper crash ROOT DELAY_US: sets values v0, v1, ... one write at a time until, after
//   DELAY_US microseconds, another thread ends the process at once, wherever the writes are.
//   bootstrapper_system_helper (no arguments): does nothing; its file carries the version note.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/registry/Registry.h"

namespace {

// A text and a number joined by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "text" + string.
std::string Numbered(std::string text, long long number) {
    text += std::to_string(number);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1) return 0;
    if (argc == 4 && std::string(argv[1]) == "crash") {
        platform::registry::SetRootForTesting(argv[2]);
        const long delay = std::atol(argv[3]);
        // Stands in for a kill: no destructors, no flushing, the writer stopped wherever it is.
        std::thread([delay] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            std::_Exit(9);
        }).detach();
        for (uint32_t i = 0;; ++i) {
            (void)platform::registry::SetValue(platform::registry::Hive::CurrentUser,
                                               "Software\\Veltrane Entertainment\\Shared", Numbered("v", i),
                                               platform::registry::Value::Dword(i));
        }
    }
    if (argc != 5 || std::string(argv[1]) != "write") {
        std::fprintf(stderr, "usage: bootstrapper_system_helper write ROOT PREFIX COUNT\n");
        return 2;
    }
    platform::registry::SetRootForTesting(argv[2]);
    const int count = std::atoi(argv[4]);
    for (int i = 0; i < count; ++i) {
        const std::string name = std::string(argv[3]) + std::to_string(i);
        const uint32_t error = platform::registry::SetValue(
            platform::registry::Hive::CurrentUser, "Software\\Veltrane Entertainment\\Shared", name,
            platform::registry::Value::Dword(static_cast<uint32_t>(i)));
        if (error != 0) {
            std::fprintf(stderr, "write %s failed: %u\n", name.c_str(), error);
            return 1;
        }
    }
    return 0;
}
