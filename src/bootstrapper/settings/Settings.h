// The product's settings, read from the embedded "SETTINGS.JSON": what makes this executable one product's
// setup.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace json {
class Object;
}

namespace Bootstrapper {

// The maker's redirect service, whose pages the error screen and the app link open.
constexpr const char* REDIRECT_SERVICE_HOST = "redirect.veltrane.com";

// Where the settings come from: the text of "SETTINGS.JSON" (empty when it is missing) and whether the
// interstitial screen resource exists. The program's embedded resources by default; tests give their own.
struct SettingsSource {
    std::function<std::string()> readSettingsText;
    std::function<bool()> hasInterstitialScreen;
};

class ResourceTable;

// "SETTINGS.JSON" and "screen.interstitial.json" of type "JSON" in a resource table, which must outlive it.
SettingsSource SettingsSourceFromResources(const ResourceTable& resources);
// The program's own embedded resources as a settings source.
SettingsSource ProgramSettingsSource();

// Read on first access and again at every access until a read succeeds with every required key. The
// record locks itself, so any thread may ask; every getter answers a copy.
class Settings {
public:
    using ResourceMap = std::unordered_map<std::string, std::string>;

    explicit Settings(SettingsSource source = ProgramSettingsSource());
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Reads the settings when they are not read yet, and answers the record.
    Settings& Access();
    // Parses the settings document now, logging what it finds.
    void Initialize();

    // The "game_map" entry to use ("--game"); the record becomes unread so that the next access parses
    // again with this key.
    void SetRequiredProductKey(const std::string& key);

    std::string GetDefaultLocale() const;
    std::string GetBaseSetupName() const;
    std::string GetProductUid() const;
    std::string GetRequiredProductKey() const;
    std::string GetSetupProductCode() const;
    std::string GetProductType() const;
    std::string GetClientProductCode() const;
    std::string GetLocaleDetectionType() const;
    // The Ed25519 public key downloaded packages must be signed with (base64 or PEM); empty when not set.
    std::string GetPackageSigningKey() const;
    // The whole patch URL of the patch service; empty when the built-in form applies.
    std::string GetPatchUrl() const;
    // The redirect service's host (error and app pages); REDIRECT_SERVICE_HOST when the settings name none.
    std::string GetRedirectHost() const;
    bool HasLocaleSpecificUid() const;
    bool HasInterstitialScreen() const;
    bool IsQuelthTool() const;
    bool IsGameMapUsed() const;
    bool IsLauncher() const;
    bool IsRead() const;
    ResourceMap GetResourceMap() const;
    // The resource map's replacement for `name`, or the name itself (exact keys).
    std::string MapResourceName(const std::string& name) const;

private:
    struct Values {
        std::string defaultLocale;
        std::string baseSetupName;
        std::string productUid;
        std::string setupProductCode;
        std::string productType;
        std::string clientProductCode;
        std::string localeDetectionType;
        std::string packageSigningKey;
        std::string patchUrl;
        std::string redirectHost;
        bool localeSpecificUid = false;
        bool interstitialScreen = false;
        bool quelthTool = false;
        bool gameMapUsed = false;
        bool launcher = false;
        ResourceMap resourceMap;
    };

    bool ReadFrom(const json::Object& object, Values& values) const;
    void InitializeLocked();

    SettingsSource m_source;
    mutable std::mutex m_lock;
    Values m_values;
    std::string m_requiredProductKey;
    bool m_read = false;
};

// The process-wide record, not read yet.
Settings& ProcessSettings();
// The process-wide record, read when it was not.
Settings& GetSettings();

}  // namespace Bootstrapper
