// The process-wide cache of decoded PNG skins, by resource name.
#pragma once

#include <string>

#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/ui/draw/Bitmap.h"

namespace ui {

// The image of the PNG resource `name`, decoded once; null when there is none. A name without a resource is
// not remembered (the next call looks again); bytes that are no PNG are remembered as no image; a PNG that
// fails to decode is logged and not remembered. Images live for the rest of the run. Thread-safe.
const Bitmap* GetImage(const std::string& name);

// The same over another resource table (tests); its images are cached apart from the program's.
const Bitmap* GetImage(const std::string& name, const Bootstrapper::ResourceTable& resources);

}  // namespace ui
