// Drawing the splash screen whole, with its text, beside a plain memset of the same surface.
#include <benchmark/benchmark.h>

#include <cstring>

#include "ScreenPreview.h"
#include "bootstrapper/ui/screen/ScreenLoader.h"

namespace {

void BM_MemsetSplashSurface(benchmark::State& state) {
    ui::Bitmap surface(738, 468);
    for (auto _ : state) {
        std::memset(surface.Pixels().data(), 0, surface.Pixels().size());
        benchmark::DoNotOptimize(surface.Pixels().data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemsetSplashSurface)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_DrawSplashScreen(benchmark::State& state) {
    preview::PrepareLocale("enUS");
    std::unique_ptr<ui::Screen> screen = ui::LoadScreen("splash");
    ui::Bitmap surface(738, 468);
    screen->Draw(surface);  // fonts and glyphs made once, as in the running window
    for (auto _ : state) {
        surface.Clear();
        screen->Draw(surface);
        benchmark::DoNotOptimize(surface.Pixels().data());
    }
}
BENCHMARK(BM_DrawSplashScreen)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
