// Fuzz target: the registry store's reader over an arbitrary store file; a damaged one is set aside.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/process/Proc.h"
#include "platform/registry/Registry.h"

// Puts the input in place of the current user's store file and queries one value, which makes the
// registry code read it. The root is redirected once to a temporary folder named after the process
// id, and this must happen before StorePath is asked for, so that the user's real registry store
// is not overwritten.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    namespace registry = platform::registry;
    static const std::filesystem::path root =
        std::filesystem::temp_directory_path() /
        ("veltrane-fuzz-registry-" + std::to_string(platform::proc::CurrentProcessId()));
    static const bool ready = [] {
        std::filesystem::create_directories(root / "user");
        registry::SetRootForTesting(root.c_str());
        return true;
    }();
    (void)ready;
    const std::string store = registry::StorePath(registry::Hive::CurrentUser);
    {
        std::ofstream out(store, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    registry::Value value;
    const uint32_t result = registry::QueryValue(registry::Hive::CurrentUser, "K", "A", &value);
    // Removes the damaged store that was set aside, so that such files do not pile up over many
    // runs.
    if (auto aside = registry::TakeDamageReport()) {
        std::error_code ec;
        std::filesystem::remove(*aside, ec);
    }
    // A result of 0 means the value was found, and a DWORD must then carry exactly 4 bytes.
    if (result == 0 && value.type == registry::kTypeDword && value.data.size() != 4) __builtin_trap();
    return 0;
}
