// Personality answers from the settings record: channel, names, the patch URL and locale detection.
#include "bootstrapper/settings/SettingsPersonality.h"

#include <stdexcept>
#include <utility>

#include "bootstrapper/settings/Settings.h"
#include "foundation/text/String.h"

namespace Bootstrapper {

namespace {

// Answers the product questions by passing them to the settings record and the locale questions by
// passing them to the region table. The answers taken from the record go through Access, so a
// record marked unread is parsed again before it is asked. The release channel is the exception:
// the constructor works it out once and it stays as it was, even if another product is chosen
// later. The factory keeps the same two dependencies and hands them to the personality it creates.
constexpr const char* LOCALE_DETECTION_VRD = "vrd";
constexpr const char* LOCALE_DETECTION_TAV = "tav";

// Changes only the bytes "A" to "Z", so the result does not depend on the C locale and other bytes
// pass through as they are.
std::string LowerAscii(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

int32_t ReleaseChannelFromProductType(const std::string& productType) {
    if (Veltrane::String::EqualNoCase(productType.c_str(), "Beta")) return RELEASE_CHANNEL_BETA;
    if (Veltrane::String::EqualNoCase(productType.c_str(), "PTR")) return RELEASE_CHANNEL_PTR;
    return RELEASE_CHANNEL_RETAIL;
}

// The channel gets a placeholder in the initializer list, because it is declared before m_settings
// and is computed from it in the body. A missing region table throws before the settings are read.
SettingsPersonality::SettingsPersonality(std::shared_ptr<const LocaleRegions> regions, Settings* settings)
    : m_releaseChannel(RELEASE_CHANNEL_RETAIL),
      m_regions(std::move(regions)),
      m_settings(settings != nullptr ? settings : &ProcessSettings()) {
    if (m_regions == nullptr) throw std::invalid_argument("SettingsPersonality needs the region table");
    m_releaseChannel = ReleaseChannelFromProductType(m_settings->Access().GetProductType());
}

std::string SettingsPersonality::GetProductUid() const {
    return m_settings->Access().GetProductUid();
}

std::string SettingsPersonality::GetSetupProductCode() const {
    return m_settings->Access().GetSetupProductCode();
}

// The base name must come without an extension; "Setup" gives "Setup.exe".
std::string SettingsPersonality::GetSetupExecutableName() const {
    return m_settings->Access().GetBaseSetupName() + ".exe";
}

std::string SettingsPersonality::GetPatchUrl(const std::string& locale) const {
    const std::string configured = m_settings->Access().GetPatchUrl();
    // A configured URL is returned as it stands, and the locale plays no part in it.
    if (!configured.empty()) return configured;
    // The region code becomes a lower-case host label, so a locale of region "EU" gets "eu" in
    // front of the service host.
    return "http://" + LowerAscii(m_regions->GetRegionForLocale(locale)) + "." + PATCH_SERVICE_HOST + ":" +
           std::to_string(PATCH_SERVICE_PORT) + PATCH_SERVICE_PATH;
}

bool SettingsPersonality::HasLocaleSpecificUid() const {
    return m_settings->Access().HasLocaleSpecificUid();
}

bool SettingsPersonality::IsQuelthTool() const {
    return m_settings->Access().IsQuelthTool();
}

std::string SettingsPersonality::MapStringKey(const std::string& key) const {
    return m_settings->Access().MapResourceName(key);
}

// Images and strings share one resource map, so an entry whose key is both a string key and an
// image name replaces both.
std::string SettingsPersonality::MapImageName(const std::string& name) const {
    return m_settings->Access().MapResourceName(name);
}

// The type is compared exactly, with regard to case, so "VRD" matches neither kind. With an
// unmatched type the answer is false and `locale` is left as it was.
bool SettingsPersonality::DetectLocale(const std::string& folder, std::string& locale) const {
    const std::string type = m_settings->Access().GetLocaleDetectionType();
    if (type == LOCALE_DETECTION_VRD) return m_regions->DetectVrdLocale(folder, locale);
    if (type == LOCALE_DETECTION_TAV) return m_regions->DetectTavLocale(folder, locale);
    return false;
}

bool SettingsPersonality::HasInterstitial() const {
    return m_settings->Access().HasInterstitialScreen();
}

// A null `settings` is kept as null here; the personality's constructor turns it into the
// process-wide record.
SettingsPersonalityFactory::SettingsPersonalityFactory(std::shared_ptr<const LocaleRegions> regions,
                                                       Settings* settings)
    : m_regions(std::move(regions)), m_settings(settings) {
    if (m_regions == nullptr)
        throw std::invalid_argument("SettingsPersonalityFactory needs the region table");
}

// Making the personality reads the settings and can parse them, so the product key has to be set
// before this call.
Personality* SettingsPersonalityFactory::Create() {
    return new SettingsPersonality(m_regions, m_settings);
}

}  // namespace Bootstrapper
