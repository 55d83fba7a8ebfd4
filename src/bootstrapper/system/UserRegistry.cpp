// The program's registry values over the platform's store.
#include "bootstrapper/system/UserRegistry.h"

#include <cstdio>
#include <cstring>

#include "foundation/log/Log.h"
#include "platform/error/Win32Error.h"
#include "platform/process/Identity.h"

namespace Bootstrapper {
namespace {

using platform::registry::Hive;
using platform::registry::Value;

// Reads and writes the program's registry values through a RegistryStore, the platform's own
// unless the caller passes another. ReadUserRegistryValue and RemoveDebuggerHijack leave their
// error number in this per-thread slot for LastRegistryError. Success does not reset it, so it is
// meaningful only right after one of them returned false. GetOrCreateUserUUID does not use the
// slot: it logs a failed write and still returns the new id.
thread_local uint32_t t_lastError = 0;

// Runs after each store call of PlatformRegistry and leaves its result alone, so the caller still
// sees the error number, such as the bad-database one that RemoveDebuggerHijack retries on.
void ReportDamage() {
    if (auto aside = platform::registry::TakeDamageReport()) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
            << "Registry store was damaged and has been set aside as " << *aside;
    }
}

class PlatformRegistry final : public RegistryStore {
public:
    uint32_t Query(Hive hive, const std::string& key, const std::string& name, Value* value) override {
        const uint32_t result = platform::registry::QueryValue(hive, key, name, value);
        ReportDamage();
        return result;
    }
    uint32_t Set(Hive hive, const std::string& key, const std::string& name, const Value& value) override {
        const uint32_t result = platform::registry::SetValue(hive, key, name, value);
        ReportDamage();
        return result;
    }
    uint32_t Delete(Hive hive, const std::string& key, const std::string& name) override {
        const uint32_t result = platform::registry::DeleteValue(hive, key, name);
        ReportDamage();
        return result;
    }
};

// The maker's key already ends in a backslash, so the sub-key is appended as it is.
std::string UserKey(std::string_view subKey) {
    std::string key(REGISTRY_COMPANY_KEY);
    key += subKey;
    return key;
}

bool Fail(uint32_t error) {
    t_lastError = error;
    return false;
}

}  // namespace

// One object without state of its own, made on the first call and shared by all callers.
RegistryStore& SystemRegistry() {
    static PlatformRegistry registry;
    return registry;
}

uint32_t LastRegistryError() {
    return t_lastError;
}

bool ReadUserRegistryValue(uint32_t* type, uint32_t* size, std::string_view subKey,
                           std::string_view valueName, void* buffer, uint32_t bufferSize,
                           RegistryStore& store) {
    Value value;
    const uint32_t result = store.Query(Hive::CurrentUser, UserKey(subKey), std::string(valueName), &value);
    if (result != 0) return Fail(result);
    // The zero is added before the size is taken, so a stored text of 3 bytes is reported as 4 and
    // a 3-byte buffer is refused.
    if (value.type == platform::registry::kTypeString) value.data.push_back(0);
    if (value.data.size() > UINT32_MAX) return Fail(platform::win32::kInvalidParameter);
    const auto needed = static_cast<uint32_t>(value.data.size());
    // Given before the buffer tests, so a caller whose buffer is too small still learns the type
    // and the size to allocate.
    if (type != nullptr) *type = value.type;
    if (size != nullptr) *size = needed;
    if (buffer == nullptr) return true;
    if (bufferSize < needed) return Fail(platform::win32::kMoreData);
    if (needed > 0) std::memcpy(buffer, value.data.data(), needed);
    return true;
}

std::string NewUuidText() {
    unsigned char bytes[16];
    if (!platform::identity::FillRandom(bytes, sizeof(bytes))) return {};
    // Only the high half of the byte is replaced: 0xAB becomes 0x4B, and the third group starts
    // with 4.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    // Fixes the top two bits to 10, so 0xFF becomes 0xBF and the fourth group starts with 8, 9, A
    // or B.
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < sizeof(bytes); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 split the 16 bytes into groups of 4, 2, 2, 2 and 6,
        // which gives 36 characters.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

std::string GetOrCreateUserUUID(RegistryStore& store) {
    const std::string key = UserKey(REGISTRY_ERROR_SUBKEY);
    const std::string name(REGISTRY_USER_UUID);
    Value value;
    if (store.Query(Hive::CurrentUser, key, name, &value) == 0) {
        if (value.type == platform::registry::kTypeString) {
            // The whole stored text, up to a zero byte some other writer may have left in it.
            std::string text(value.data.begin(), value.data.end());
            // A text that begins with a zero byte becomes empty here and is replaced below like a
            // missing one.
            text.resize(std::strlen(text.c_str()));
            if (!text.empty()) return text;
        } else if (value.type == platform::registry::kTypeDword && value.data.size() == 4) {
            uint32_t number = 0;
            // The number is stored low byte first: D2 04 00 00 gives "1234".
            for (size_t i = 0; i < 4; ++i) number |= uint32_t{value.data[i]} << (8 * i);
            char text[16];
            std::snprintf(text, sizeof(text), "%u", number);
            return text;
        }
    }
    // Reached after a query error of any kind, and for a value that is empty or of another type or
    // size; the new id is then written over it.
    const std::string uuid = NewUuidText();
    if (uuid.empty()) return uuid;
    if (const uint32_t error = store.Set(Hive::CurrentUser, key, name, Value::String(uuid)); error != 0) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
            << "Could not store the user id. error=" << error;
    }
    return uuid;
}

bool RemoveDebuggerHijack(RegistryStore& store) {
    const std::string key(REGISTRY_AGENT_IFEO_KEY);
    const std::string name(REGISTRY_DEBUGGER_VALUE);
    Value value;
    uint32_t result = store.Query(Hive::LocalMachine, key, name, &value);
    // A damaged store has been set aside: ask the fresh one again.
    if (result == platform::registry::kErrorBadDatabase)
        result = store.Query(Hive::LocalMachine, key, name, &value);
    if (result == platform::win32::kFileNotFound || result == platform::win32::kPathNotFound) return true;
    // With any other error it is unknown whether the value exists, so the caller must not be told
    // that it is gone.
    if (result != 0) return Fail(result);
    result = store.Delete(Hive::LocalMachine, key, name);
    // Not found at this point means the value went away between the query and the delete, which is
    // the state wanted.
    if (result == 0 || result == platform::win32::kFileNotFound) return true;
    return Fail(result);
}

}  // namespace Bootstrapper
