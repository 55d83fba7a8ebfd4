// What analytics needs from the application above it, registered by the application at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qma::analytics {

// A per-user registry value as the store keeps it.
struct UserRegistryValue {
    enum class Type { String, Dword, Binary, Other };
    Type type = Type::Other;
    std::string text;    // Type::String
    uint32_t dword = 0;  // Type::Dword
};

struct Collaborators {
    // The per-user value `name` of the key `key` under the maker's folder; nullopt when it cannot be read.
    std::function<std::optional<UserRegistryValue>(const std::string& key, const std::string& name)>
        readUserRegistryValue;
    // The per-user "UserUUID", created when absent.
    std::function<std::string()> getOrCreateUserUUID;
    // True when the product settings run in their game-map mode.
    std::function<bool()> isGameMapMode;
    std::function<std::string(const std::string& locale)> getRegionForLocale;
    // The worker's current state name; called while the state-name lock is held.
    std::function<std::string()> currentStateName;
    // Runs `body` holding the worker's state-name lock.
    std::function<void(const std::function<void()>& body)> withStateNameLock;
    // The display text of a setup error code (category "BTS").
    std::function<std::string(int code)> errorDisplayText;
    // The collection service: host and port of the submit URL.
    std::string collectionHost = "bi.veltrane.com";
    uint16_t collectionPort = 3724;
};

// Replaces the collaborators; members left empty keep their defaults (no registry value, an empty UUID,
// not game-map mode, an empty region, state "Unknown", a lock of our own, the display form of the code).
void SetCollaborators(Collaborators collaborators);

// The current collaborators, with defaults filled in.
Collaborators GetCollaborators();

// "http://" host ":" port "/submit/QMCH_APP".
std::string MakeSubmitUrl(const Collaborators& collaborators);

}  // namespace qma::analytics
