// Template filling for the controller's texts.
#include "bootstrapper/gui/TextFormat.h"

namespace Bootstrapper {

std::string FillFormat(const std::string& format, const std::vector<std::string>& arguments) {
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A '%' as the last character has nothing after it to inspect, so it is copied as plain
        // text; the same test keeps the read of i + 1 in range.
        if (c != '%' || i + 1 == format.size()) {
            out += c;
            continue;
        }
        const char kind = format[i + 1];
        if (kind == '%') {
            out += '%';
            ++i;
        } else if (kind == 's' || kind == 'd') {
            if (next < arguments.size()) out += arguments[next];
            // The count moves on even when no argument was left, so "%s-%d" with the single
            // argument "a" gives "a-".
            ++next;
            ++i;
        } else {
            // Only the '%' is copied here; the character after it is handled by the next pass.
            out += c;
        }
    }
    return out;
}

}  // namespace Bootstrapper
