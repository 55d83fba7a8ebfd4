// The personality that answers from the product's settings, and its factory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bootstrapper/settings/LocaleRegions.h"
#include "bootstrapper/settings/Personality.h"

namespace Bootstrapper {

class Settings;

// The patch service: the region's label in front of this host, plain HTTP on this port, this path.
constexpr const char* PATCH_SERVICE_HOST = "patch.veltrane.com";
constexpr int32_t PATCH_SERVICE_PORT = 1119;
constexpr const char* PATCH_SERVICE_PATH = "/patch";

// The channel of a "ProductType" text ("Retail", "Beta", "PTR", without regard to case); any other text is
// the retail channel.
int32_t ReleaseChannelFromProductType(const std::string& productType);

// The release channel is fixed when it is made, so it must be made after "--game" has chosen the product.
class SettingsPersonality : public Personality {
public:
    // `settings` is the process-wide record unless a test gives its own; it must outlive the personality.
    explicit SettingsPersonality(std::shared_ptr<const LocaleRegions> regions, Settings* settings = nullptr);

    std::string GetProductUid() const override;
    std::string GetSetupProductCode() const override;
    int32_t GetReleaseChannel() const override { return m_releaseChannel; }
    std::string GetSetupExecutableName() const override;
    std::string GetPatchUrl(const std::string& locale) const override;
    bool HasLocaleSpecificUid() const override;
    bool IsQuelthTool() const override;
    std::string MapStringKey(const std::string& key) const override;
    std::string MapImageName(const std::string& name) const override;
    bool DetectLocale(const std::string& folder, std::string& locale) const override;
    bool HasInterstitial() const override;

private:
    int32_t m_releaseChannel;
    std::shared_ptr<const LocaleRegions> m_regions;
    Settings* m_settings;
};

class SettingsPersonalityFactory : public PersonalityFactory {
public:
    // `regions` must not be null.
    explicit SettingsPersonalityFactory(std::shared_ptr<const LocaleRegions> regions,
                                        Settings* settings = nullptr);
    Personality* Create() override;

private:
    std::shared_ptr<const LocaleRegions> m_regions;
    Settings* m_settings;
};

}  // namespace Bootstrapper
