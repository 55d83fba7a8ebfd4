// Reading the settings document: the plain form and the per-product "game_map" form.
#include "bootstrapper/settings/Settings.h"

#include <utility>

#include "foundation/json/Elements.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/json/Reader.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {

namespace {

// Parses the JSON settings text into one record guarded by a mutex and answers copies from it.
// Access parses while the record counts as unread, InitializeLocked does the parsing into a fresh
// set of values, and ReadFrom fills that set, stepping into a product's entry when the document
// has a "game_map". The getters only lock and copy and never start a read, so callers go through
// Access or GetSettings first. SetRequiredProductKey marks the record unread, which makes the next
// Access parse again with the new key.
constexpr const char* KEY_BASE_SETUP_NAME = "BaseSetupName";
constexpr const char* KEY_PRODUCT_TYPE = "ProductType";
constexpr const char* KEY_PRODUCT_UID = "ProductUid";
constexpr const char* KEY_SETUP_PRODUCT_CODE = "SetupProductCode";
constexpr const char* KEY_CLIENT_PRODUCT_CODE = "ClientProductCode";
constexpr const char* KEY_DEFAULT_LOCALE = "DefaultLocale";
constexpr const char* KEY_DETERMINE_LOCALE_TYPE = "DetermineLocaleType";
constexpr const char* KEY_HAS_LOCALE_SPECIFIC_UID = "HasLocaleSpecificUid";
constexpr const char* KEY_IS_QUELTH_TOOL = "IsQuelthTool";
constexpr const char* KEY_IS_LAUNCHER = "IsLauncher";
constexpr const char* KEY_RESOURCE_MAP = "resource_map";
constexpr const char* KEY_GAME_MAP = "game_map";
constexpr const char* KEY_PACKAGE_SIGNING_KEY = "PackageSigningKey";
constexpr const char* KEY_PATCH_URL = "PatchUrl";
constexpr const char* KEY_REDIRECT_HOST = "RedirectHost";

qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}

}  // namespace

// Stores the source without calling it; the first parse waits for Access or Initialize, so a
// product key can still be set before it.
Settings::Settings(SettingsSource source) : m_source(std::move(source)) {}

// The lock is held through the whole parse, so threads that arrive together wait for one read
// instead of each doing their own. It is released on return, because the getters take the same
// non-recursive mutex. Two getters called in a row may therefore see different records if another
// thread reads again in between.
Settings& Settings::Access() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_read) InitializeLocked();
    return *this;
}

// Parses even when the record is already read, unlike Access.
void Settings::Initialize() {
    std::lock_guard<std::mutex> lock(m_lock);
    InitializeLocked();
}

// The caller must hold m_lock. The source's callbacks run under it, so they must not call back
// into this object, or the thread would lock the mutex twice.
void Settings::InitializeLocked() {
    QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "Initializing settings";
    // Each read starts from an empty record, so nothing of an earlier read (another "game_map" entry, say)
    // survives into this one; a document that fails to parse leaves the previous record whole.
    Values values;
    bool complete = false;
    try {
        json::Object root;
        json::Reader::Read(root, m_source.readSettingsText ? m_source.readSettingsText() : std::string());
        complete = ReadFrom(root, values);
    } catch (const json::Exception&) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "Failed to parse settings";
        // m_read keeps its value here: a record that was complete before stays read, and an unread
        // one is tried again at the next Access.
        return;
    }
    // An incomplete record is installed too. With only "ProductUid" missing, GetProductType
    // already answers the new value, while m_read stays false and the next Access parses again.
    m_values = std::move(values);
    m_read = complete;
    if (complete) {
        QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "Successfully initialized settings";
    }
}

// True when the entry that was used has every required key. It reads m_requiredProductKey, so it
// runs under the lock taken by the caller of InitializeLocked.
bool Settings::ReadFrom(const json::Object& object, Values& values) const {
    const auto gameMap = object.Find(KEY_GAME_MAP);
    if (gameMap != object.end()) {
        const auto& products = gameMap->element.CastTo<json::Object>();
        values.gameMapUsed = true;
        std::string productKey = m_requiredProductKey;
        // Only the part after the last underscore is cut: "abc_x" looks up "abc", "a_b_c" looks up
        // "a_b", and a key without an underscore is used whole.
        const size_t underscore = productKey.rfind('_');
        if (underscore != std::string::npos) productKey.resize(underscore);
        if (m_requiredProductKey.empty()) {
            QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "No required UID specified for settings";
            if (products.empty()) return false;
            // Without a required key the first entry in the object's iteration order is taken,
            // with its name unshortened.
            productKey = products.begin()->name;
        }
        const auto product = products.Find(productKey);
        if (product == products.end() || !product->element.Is<json::Object>()) return false;
        // The product's entry is read as a settings document of its own, so members that stand
        // beside "game_map" in the outer object are not consulted. gameMapUsed is already set and
        // survives, since the same values are passed on.
        return ReadFrom(product->element.CastTo<json::Object>(), values);
    }

    // The results of these optional reads are ignored, so a missing one does not make the record
    // incomplete.
    json::TryGetBool(object, KEY_HAS_LOCALE_SPECIFIC_UID, values.localeSpecificUid);
    json::TryGetBool(object, KEY_IS_QUELTH_TOOL, values.quelthTool);
    json::TryGetBool(object, KEY_IS_LAUNCHER, values.launcher);
    json::TryGetString(object, KEY_DEFAULT_LOCALE, values.defaultLocale);
    json::TryGetString(object, KEY_DETERMINE_LOCALE_TYPE, values.localeDetectionType);
    json::TryGetString(object, KEY_PACKAGE_SIGNING_KEY, values.packageSigningKey);
    json::TryGetString(object, KEY_PATCH_URL, values.patchUrl);
    // A host that is present but empty gets the default as well.
    if (!json::TryGetString(object, KEY_REDIRECT_HOST, values.redirectHost) || values.redirectHost.empty()) {
        values.redirectHost = REDIRECT_SERVICE_HOST;
    }

    bool complete = true;
    const std::pair<const char*, std::string*> required[] = {
        {KEY_BASE_SETUP_NAME, &values.baseSetupName},
        {KEY_PRODUCT_TYPE, &values.productType},
        {KEY_PRODUCT_UID, &values.productUid},
        {KEY_SETUP_PRODUCT_CODE, &values.setupProductCode},
        {KEY_CLIENT_PRODUCT_CODE, &values.clientProductCode},
    };
    // The loop goes on after a missing key, so one read logs every absent key and still stores
    // those that are there.
    for (const auto& [key, value] : required) {
        if (!json::TryGetString(object, key, *value)) {
            QMCH_LOG(Log(), qmch::log::LEVEL_INFO) << "Missing Setting: " << key;
            complete = false;
        }
    }

    const auto resourceMap = object.Find(KEY_RESOURCE_MAP);
    if (resourceMap != object.end()) {
        for (const auto& member : resourceMap->element.CastTo<json::Object>()) {
            // Assignment through the index means that a name met twice keeps the later
            // replacement.
            values.resourceMap[member.name] = member.element.CastTo<json::String>().Value();
        }
    }
    // This flag comes from the source and not from the document; a source without the callback
    // counts as having no screen.
    values.interstitialScreen = m_source.hasInterstitialScreen && m_source.hasInterstitialScreen();
    return complete;
}

// Nothing is parsed here, so until the next Access the getters still answer the values of the
// earlier read.
void Settings::SetRequiredProductKey(const std::string& key) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_requiredProductKey = key;
    m_read = false;
}

// The returned copy is made before the guard unlocks, so no caller sees a value that another
// thread is replacing. A getter that returned a reference would lose this protection.
#define VELTRANE_SETTINGS_GETTER(type, name, expression) \
    type Settings::name() const {                        \
        std::lock_guard<std::mutex> lock(m_lock);        \
        return expression;                               \
    }

VELTRANE_SETTINGS_GETTER(std::string, GetDefaultLocale, m_values.defaultLocale)
VELTRANE_SETTINGS_GETTER(std::string, GetBaseSetupName, m_values.baseSetupName)
VELTRANE_SETTINGS_GETTER(std::string, GetProductUid, m_values.productUid)
VELTRANE_SETTINGS_GETTER(std::string, GetRequiredProductKey, m_requiredProductKey)
VELTRANE_SETTINGS_GETTER(std::string, GetSetupProductCode, m_values.setupProductCode)
VELTRANE_SETTINGS_GETTER(std::string, GetProductType, m_values.productType)
VELTRANE_SETTINGS_GETTER(std::string, GetClientProductCode, m_values.clientProductCode)
VELTRANE_SETTINGS_GETTER(std::string, GetLocaleDetectionType, m_values.localeDetectionType)
VELTRANE_SETTINGS_GETTER(std::string, GetPackageSigningKey, m_values.packageSigningKey)
VELTRANE_SETTINGS_GETTER(std::string, GetPatchUrl, m_values.patchUrl)
VELTRANE_SETTINGS_GETTER(std::string, GetRedirectHost, m_values.redirectHost)
VELTRANE_SETTINGS_GETTER(bool, HasLocaleSpecificUid, m_values.localeSpecificUid)
VELTRANE_SETTINGS_GETTER(bool, HasInterstitialScreen, m_values.interstitialScreen)
VELTRANE_SETTINGS_GETTER(bool, IsQuelthTool, m_values.quelthTool)
VELTRANE_SETTINGS_GETTER(bool, IsGameMapUsed, m_values.gameMapUsed)
VELTRANE_SETTINGS_GETTER(bool, IsLauncher, m_values.launcher)
VELTRANE_SETTINGS_GETTER(bool, IsRead, m_read)
VELTRANE_SETTINGS_GETTER(Settings::ResourceMap, GetResourceMap, m_values.resourceMap)

#undef VELTRANE_SETTINGS_GETTER

std::string Settings::MapResourceName(const std::string& name) const {
    // The lookup is done once and not chained: with "a" mapped to "b" and "b" mapped to "c", the
    // answer for "a" is "b".
    std::lock_guard<std::mutex> lock(m_lock);
    const auto found = m_values.resourceMap.find(name);
    return found == m_values.resourceMap.end() ? name : found->second;
}

// The static local is initialized once even when several threads arrive here first.
Settings& ProcessSettings() {
    // Never destroyed, so reads during static destruction stay safe.
    static Settings* const settings = new Settings();
    return *settings;
}

Settings& GetSettings() {
    return ProcessSettings().Access();
}

}  // namespace Bootstrapper
