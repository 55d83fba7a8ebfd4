// The base of every widget: bounds, visibility, id and action, and the mouse and drawing operations.
#pragma once

#include <string>

#include "bootstrapper/ui/draw/Bitmap.h"

namespace ui {

class Layer {
public:
    virtual ~Layer() = default;
    // x in [x, x + width) and y in [y, y + height).
    virtual bool HitTest(float x, float y) const;
    virtual void Draw(Bitmap& target);
    virtual bool IsInteractive() const { return true; }
    virtual void OnMouseDown(float, float) {}
    virtual void OnMouseUp(float, float) {}
    virtual void OnMouseDrag(float, float) {}
    virtual void OnMouseOver(float, float) {}
    virtual void OnMouseLeave(float, float) {}
    virtual bool IsHoverable() const { return false; }
    // Turns bounds measured from the bottom of a surface `height` high into bounds measured from its top.
    virtual void FlipY(float height);

    Rect bounds;
    bool visible = true;
    std::string id;
    std::string action;
};

}  // namespace ui
