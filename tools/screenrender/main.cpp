// screenrender <folder> [locale ...]: writes "<screen>-<locale>.png" for each stored screen (enUS and zhCN
// when no locale is named).
#include <cstdio>
#include <string>
#include <vector>

#include "ScreenPreview.h"

// Prepares one locale at a time and renders each screen under it, because the rendering depends on
// what PrepareLocale last installed. A picture that cannot be written is reported and counted, and
// the run goes on.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: screenrender <folder> [locale ...]\n");
        return 2;
    }
    std::vector<std::string> locales(argv + 2, argv + argc);
    if (locales.empty()) locales = {"enUS", "zhCN"};
    int failures = 0;
    for (const std::string& locale : locales) {
        preview::PrepareLocale(locale);
        for (const std::string& screen : preview::ScreenNames()) {
            const std::string path = std::string(argv[1]) + "/" + screen + "-" + locale + ".png";
            if (!preview::WritePng(path, preview::RenderScreen(screen))) {
                std::fprintf(stderr, "screenrender: cannot write %s\n", path.c_str());
                ++failures;
            } else {
                std::printf("%s\n", path.c_str());
            }
        }
    }
    // 1 means that some picture is missing; 2 is kept for wrong usage.
    return failures == 0 ? 0 : 1;
}
