// The widget base.
#include "bootstrapper/ui/widgets/Layer.h"

namespace ui {

// Half-open hit test, empty drawing and vertical flip that widgets inherit unless they override
// them.
bool Layer::HitTest(float x, float y) const {
    return x >= bounds.x && x < bounds.x + bounds.width && y >= bounds.y && y < bounds.y + bounds.height;
}

void Layer::Draw(Bitmap&) {}

// Height 400, y 30 and bounds height 20 give y 350.
void Layer::FlipY(float height) {
    bounds.y = height - bounds.y - bounds.height;
}

}  // namespace ui
