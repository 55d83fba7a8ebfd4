// Fuzzes the settings document: any text reads completely, incompletely or fails with its log line, and the
// record answers its questions afterwards either way. A NUL splits off a required product key.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bootstrapper/settings/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string document(input.substr(0, split));
    const std::string key =
        split == std::string_view::npos ? std::string() : std::string(input.substr(split + 1));

    Bootstrapper::Settings settings({[&document] { return document; }, [] { return true; }});
    settings.SetRequiredProductKey(key);
    settings.Access();
    settings.Access();
    (void)settings.MapResourceName("WindowTitle_Setup");
    (void)settings.GetResourceMap();
    (void)settings.IsGameMapUsed();
    return 0;
}
