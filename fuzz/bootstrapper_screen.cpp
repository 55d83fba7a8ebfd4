// Fuzz target: screen descriptions, loaded and drawn.
#include <cstddef>
#include <cstdint>
#include <string>

#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/ui/screen/ScreenLoader.h"
#include "bootstrapper/ui/widgets/Widgets.h"

// fontconfig keeps its configuration for the whole process by design.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Bootstrapper::ResourceTable none(nullptr, 0);
    static const bool quiet = [] {
        ui::Link::BrowserOpener() = [](const std::string&) { return true; };  // a fuzzed link opens nothing
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<ui::Screen> screen = ui::LoadScreenFromText("fuzz", text, none);
    ui::Bitmap surface(64, 48);
    screen->Draw(surface);
    screen->PressMouse(10, 10);
    screen->MoveMouse(20, 20);
    screen->ReleaseMouse(20, 20);
    return 0;
}
