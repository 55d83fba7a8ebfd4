// The image cache.
#include "bootstrapper/ui/draw/ImageCache.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "bootstrapper/resources/Resources.h"
#include "bootstrapper/ui/draw/Png.h"
#include "foundation/log/Log.h"

namespace ui {

namespace {

// Decodes PNG resources on first use and keeps the bitmaps in one map, so later calls for a name
// get the same pointer. The lock is held through the decode: two threads asking for one image
// decode it once, while requests for other images wait.
qmch::log::LogSource g_source("UI", qmch::log::LEVEL_DEBUG);

struct Cache {
    std::mutex lock;
    std::map<std::pair<const void*, std::string>, std::unique_ptr<Bitmap>> images;
};

Cache& TheCache() {
    static Cache* cache = new Cache;  // images live for the whole run
    return *cache;
}

}  // namespace

const Bitmap* GetImage(const std::string& name) {
    return GetImage(name, Bootstrapper::ProgramResources());
}

const Bitmap* GetImage(const std::string& name, const Bootstrapper::ResourceTable& resources) {
    Cache& cache = TheCache();
    std::lock_guard<std::mutex> lock(cache.lock);
    // The table counts by its address, not its contents.
    auto key = std::make_pair(static_cast<const void*>(&resources), name);
    if (auto found = cache.images.find(key); found != cache.images.end()) return found->second.get();
    Bootstrapper::ResourceData data =
        Bootstrapper::LoadResourceData(resources, name, Bootstrapper::RESOURCE_TYPE_PNG);
    if (!data) return nullptr;
    std::unique_ptr<Bitmap> image;
    try {
        CReadFromBuffer source(data.data, data.size);
        image = LoadPng(source);
    } catch (const CPngLoadError& error) {
        QMCH_LOG(g_source, qmch::log::LEVEL_ERROR) << "Image " << name << " failed to load: " << error.what();
        return nullptr;
    }
    const Bitmap* result = image.get();
    // `image` is null when LoadPng found no PNG signature; storing that null spares later calls
    // the attempt.
    cache.images.emplace(std::move(key), std::move(image));
    return result;
}

}  // namespace ui
