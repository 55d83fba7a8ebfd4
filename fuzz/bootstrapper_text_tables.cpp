// Fuzz target: the string-table and message-table readers over arbitrary bytes, and the placeholder filler.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "bootstrapper/strings/MessageTable.h"
#include "bootstrapper/strings/StringTable.h"
#include "bootstrapper/strings/Strings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace Bootstrapper;
    using namespace Bootstrapper::Strings;
    const ResourceData bytes{data, size};

    StringTable strings(bytes);
    for (const LocaleCode code : {LOCALE_ENUS, LOCALE_DEDE, LOCALE_JAJP}) {
        strings.SelectLocale(code);
        for (std::string_view key : strings.Keys()) (void)strings.Get(key);
        (void)strings.Get("Btn_Cancel");
    }

    MessageTable messages(bytes);
    for (const int32_t id : messages.Ids()) (void)messages.GetText(id);
    for (const std::string& locale : messages.LocaleNames()) {
        if (messages.SelectLocale(locale)) {
            for (const int32_t id : messages.Ids()) (void)messages.GetText(id);
        }
    }

    // The input as a template with two parameters cut from its start.
    std::string text(reinterpret_cast<const char*>(data), size);
    const std::map<std::string, std::string> parameters = {{text.substr(0, size % 5), "{x}"},
                                                           {"file", text.substr(0, 3)}};
    (void)FormatTemplate(parameters, text);
    return 0;
}
