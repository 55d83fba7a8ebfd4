// The registry: typed values (string, number, binary) under keys, one JSON store file per hive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry {

// The user's hive lives in "$XDG_CONFIG_HOME/Veltrane Entertainment/registry.json" (~/.config when unset),
// the machine's in "/etc/veltrane/registry.json", writable by root only. Key and value names compare
// without regard to ASCII case. A write takes the hive's lock (a lock file beside the store, held across
// processes and threads), reads the store again, writes a temporary file, flushes it to the disk and
// renames it over the store, so a kill at any moment leaves the old or the new values and two writers never
// lose each other's values. A store that cannot be parsed is moved aside (".damaged-<time>") instead of
// being overwritten, and the call that found it answers 1009; TakeDamageReport names the file. Anything at
// the store's path that is not a regular file counts as damaged. Run as root on a user's behalf (pkexec,
// sudo), the user hive is that user's, in their home, read and written with their file-system ids.
enum class Hive { CurrentUser, LocalMachine };

// Value types, with the numbers of the original platform.
constexpr uint32_t kTypeString = 1;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;

// Error numbers beyond the file errors: a damaged store, and a value or store larger than allowed.
constexpr uint32_t kErrorBadDatabase = 1009;
constexpr uint32_t kErrorInvalidData = 13;

// Largest store file read; larger ones count as damaged.
constexpr uint64_t kMaxStoreSize = 4u << 20;

struct Value {
    uint32_t type = kTypeString;
    std::vector<uint8_t> data;  // string: UTF-8 without terminator; dword: 4 bytes little-endian

    static Value String(const std::string& text);
    static Value Dword(uint32_t number);
    static Value Binary(std::vector<uint8_t> bytes);
};

// 0, or 2 when the key or the value does not exist, or the Win32 number of the failure.
uint32_t QueryValue(Hive hive, const std::string& key, const std::string& name, Value* value);
// Creates the key when missing. 5 for the machine hive unless we are root; 13 when the store would grow
// past kMaxStoreSize (nothing is written).
uint32_t SetValue(Hive hive, const std::string& key, const std::string& name, const Value& value);
// 2 when the key or the value does not exist. A key left without values is removed.
uint32_t DeleteValue(Hive hive, const std::string& key, const std::string& name);
// Whether the key exists (it has at least one value).
bool KeyExists(Hive hive, const std::string& key);

// The path of the store file that was last moved aside as damaged, once; nothing otherwise.
std::optional<std::string> TakeDamageReport();

// The store file of a hive.
std::string StorePath(Hive hive);

// Tests: both hives live under `root` ("root/user", "root/machine") and the machine hive is writable
// by anyone; null restores the real locations.
void SetRootForTesting(const char* root);

}  // namespace platform::registry
