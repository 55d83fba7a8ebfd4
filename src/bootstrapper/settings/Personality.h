// The product questions the application asks, and the factory that makes the one personality of a run.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Release channels of GetReleaseChannel.
constexpr int32_t RELEASE_CHANNEL_RETAIL = 0;
constexpr int32_t RELEASE_CHANNEL_BETA = 1;
constexpr int32_t RELEASE_CHANNEL_PTR = 2;

// What makes this setup one product's: its uid and codes, channel, names, patch service and locale hints.
class Personality {
public:
    virtual ~Personality() = default;
    virtual std::string GetProductUid() const = 0;
    virtual std::string GetSetupProductCode() const = 0;
    virtual int32_t GetReleaseChannel() const = 0;
    virtual std::string GetSetupExecutableName() const = 0;
    virtual std::string GetPatchUrl(const std::string& locale) const = 0;
    virtual bool HasLocaleSpecificUid() const = 0;
    virtual bool IsQuelthTool() const = 0;
    // The replacement of a localized-string key.
    virtual std::string MapStringKey(const std::string& key) const = 0;
    virtual std::string MapImageName(const std::string& name) const = 0;
    // True with the locale another game of ours in `folder` is set to.
    virtual bool DetectLocale(const std::string& folder, std::string& locale) const = 0;
    virtual bool HasInterstitial() const = 0;
};

// Makes the personality; installed by the entry point so that another kind could replace it.
class PersonalityFactory {
public:
    virtual ~PersonalityFactory() = default;
    // A new personality, owned by the caller.
    virtual Personality* Create() = 0;
};

}  // namespace Bootstrapper
