// The widget set: images, the draggable frame, buttons, checkboxes, progress bars, labels, status lines
// and links. Widgets are made by the screen loader and live in their screen; UI thread only.
#pragma once

#include <functional>
#include <string>

#include "bootstrapper/ui/draw/Text.h"
#include "bootstrapper/ui/widgets/Layer.h"

namespace ui {

// Plain data holders on top of Layer: the loader and the controlling code fill the public fields,
// and Draw and the mouse handlers read them at each call. IsInteractive and IsHoverable decide
// what the screen routes to a widget, so images and labels let presses through to what lies
// beneath. Bitmap pointers are borrowed, and a null one stands for no picture.
class Image : public Layer {
public:
    void Draw(Bitmap& target) override;
    bool IsInteractive() const override { return false; }

    const Bitmap* asset = nullptr;
};

// A picture the window is dragged by, from inside its drag box only.
class Frame : public Image {
public:
    bool HitTest(float x, float y) const override;
    bool IsInteractive() const override { return true; }
    void OnMouseDrag(float x, float y) override;

    // In the same coordinates as `bounds`; a point must lie in both to start a drag.
    Rect dragBox;
    std::function<void(float, float)> dragFunction;
};

// Button states, one at a time; they are compared for equality, not combined as bits.
constexpr int BUTTON_DISABLED = 1;
constexpr int BUTTON_UP = 2;
constexpr int BUTTON_DOWN = 4;
constexpr int BUTTON_HOVER = 8;

class Button : public Layer {
public:
    void Draw(Bitmap& target) override;
    void OnMouseDown(float x, float y) override;
    void OnMouseUp(float x, float y) override;
    void OnMouseOver(float x, float y) override;
    void OnMouseLeave(float x, float y) override;
    bool IsHoverable() const override { return true; }
    void Click();

    // Ignores the mouse until the description or other code sets another state.
    int state = BUTTON_DISABLED;
    const Bitmap* imageDisabled = nullptr;
    const Bitmap* imageUp = nullptr;
    const Bitmap* imageDown = nullptr;
    const Bitmap* imageHover = nullptr;
    std::function<void(Button&)> clickFunction;
    std::string caption;
    std::string face;
    float size = 0;
    Color colorUp;
    Color colorDown;
    Color colorHover;
    Color colorDisabled;
};

class Checkbox : public Layer {
public:
    void Draw(Bitmap& target) override;
    void OnMouseDown(float x, float y) override;

    const Bitmap* boxImage = nullptr;
    const Bitmap* tickImage = nullptr;
    bool checked = false;
};

class Progress : public Layer {
public:
    void Draw(Bitmap& target) override;

    // From 0 to 1; at 0 or below only the empty image is drawn, and above 1 the fill is capped at
    // the widget's width.
    double percent = 0;
    const Bitmap* emptyImage = nullptr;
    const Bitmap* fullImage = nullptr;
    const Bitmap* leadImage = nullptr;
    // x counts from the end of the fill and y from the top of `barRange`, so a negative x lets the
    // lead overlap the filled part.
    Rect leadBox;
    // Relative to the corner of `bounds`: x is where the fill starts counting, and width is the
    // distance covered from 0 to 1.
    Rect barRange;
};

class Label : public Layer {
public:
    void Draw(Bitmap& target) override;
    bool IsInteractive() const override { return false; }

    std::string text;
    Color color{1, 1, 1, 1};
    std::string face;
    float size = 13;
    LayoutFlags layout;
};

class Status : public Label {
public:
    void Draw(Bitmap& target) override;

    // Switches to `raisedColor` and, when there is one, the icon; otherwise the status draws as a
    // plain label.
    bool raised = false;
    const Bitmap* icon = nullptr;
    Color raisedColor{1, 1, 1, 1};
    // Drawing uses y, width and height; the icon starts at the left edge of the bounds, whatever x
    // says.
    Rect iconBox;
};

// Link states, compared for equality. There is no disabled one, so a visible link reacts to the
// mouse.
constexpr int LINK_NORMAL = 1;
constexpr int LINK_PRESSED = 2;
constexpr int LINK_HOVER = 4;

class Link : public Label {
public:
    void Draw(Bitmap& target) override;
    bool IsInteractive() const override { return true; }
    bool IsHoverable() const override { return true; }
    void OnMouseDown(float x, float y) override;
    void OnMouseUp(float x, float y) override;
    void OnMouseOver(float x, float y) override;
    void OnMouseLeave(float x, float y) override;
    void FlipY(float height) override;

    Color hoverColor{1, 1, 1, 1};
    Color pressedColor{1, 1, 1, 1};
    Color visitedColor{1, 1, 1, 1};
    int state = LINK_NORMAL;
    // Set by a completed click and not reset by the link itself.
    bool visited = false;
    // When set, it is called in place of opening `url`.
    std::function<void(Link&)> clickFunction;
    const Bitmap* icon = nullptr;
    Rect iconBox;
    std::string url;
    // Opens a page in the user's browser; the foundation's browser opening unless a test replaces it.
    static std::function<bool(const std::string&)>& BrowserOpener();
};

}  // namespace ui
