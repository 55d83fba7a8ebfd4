// Registry values of the program: the per-user values under the maker's key, the analytics user id and the
// machine value that could redirect the agent's executable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/Registry.h"

namespace Bootstrapper {

// The maker's per-user key; sub-keys follow it.
inline constexpr std::string_view REGISTRY_COMPANY_KEY = "Software\\Veltrane Entertainment\\";
inline constexpr std::string_view REGISTRY_ERROR_SUBKEY = "Veltrane Error";
inline constexpr std::string_view REGISTRY_APP_SUBKEY = "Quillmarch";
inline constexpr std::string_view REGISTRY_USER_UUID = "UserUUID";
inline constexpr std::string_view REGISTRY_ANALYTICS_ENABLED = "AnalyticsEnabled";
inline constexpr std::string_view REGISTRY_AGENT_IFEO_KEY =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options\\Agent.exe";
inline constexpr std::string_view REGISTRY_DEBUGGER_VALUE = "Debugger";

// The registry as the helpers see it: the system's store by default, a stand-in in tests (which run as
// root, so refusals must be played).
class RegistryStore {
public:
    virtual ~RegistryStore() = default;
    // 0, 2 when the key or value is missing, else a Win32 error number (platform/registry/Registry.h).
    virtual uint32_t Query(platform::registry::Hive hive, const std::string& key, const std::string& name,
                           platform::registry::Value* value) = 0;
    virtual uint32_t Set(platform::registry::Hive hive, const std::string& key, const std::string& name,
                         const platform::registry::Value& value) = 0;
    virtual uint32_t Delete(platform::registry::Hive hive, const std::string& key,
                            const std::string& name) = 0;
};

// The store of platform/registry/Registry.h. A damaged store file found on the way is logged (Warning).
RegistryStore& SystemRegistry();

// The Win32 error number of the calling thread's last failed registry helper call.
uint32_t LastRegistryError();

// Reads a value of the user's key `REGISTRY_COMPANY_KEY + subKey`. `type` gets the value type, `size` the
// byte count of its data; a string value is given as UTF-8 with a terminating zero, which the size counts.
// With no buffer only type and size are answered. False on any failure (a missing key or value, a buffer
// too small: 234 with `size` set to what is needed), with the error number in LastRegistryError().
[[nodiscard]] bool ReadUserRegistryValue(uint32_t* type, uint32_t* size, std::string_view subKey,
                                         std::string_view valueName, void* buffer, uint32_t bufferSize,
                                         RegistryStore& store = SystemRegistry());

// The analytics user id: the "UserUUID" text (a string value, or a number written in decimal). When it is
// missing or empty a new one is made, stored as a string value and returned; empty only when no random
// source is available.
std::string GetOrCreateUserUUID(RegistryStore& store = SystemRegistry());

// A new version-4 UUID in upper case ("8-4-4-4-12" hexadecimal digits); empty without a random source.
std::string NewUuidText();

// Removes a "Debugger" value that would start another program in place of the agent. True when there is
// none or it was deleted; false when it exists and cannot be deleted (the caller then elevates).
bool RemoveDebuggerHijack(RegistryStore& store = SystemRegistry());

}  // namespace Bootstrapper
