// Drawing and mouse handling of the widget set.
#include "bootstrapper/ui/widgets/Widgets.h"

#include <algorithm>

#include "bootstrapper/ui/draw/Blend.h"
#include "foundation/url/Browser.h"

namespace ui {

namespace {

// Draws the widgets and runs their mouse states. Draw picks images and colours from the current
// state, and the mouse handlers, called by the screen, change that state. Buttons and links act on
// release, and only if the press is still in force and the pointer is inside. Text widgets and
// button captions with an empty face fall back to the default one.
const std::string& FaceOr(const std::string& face) {
    return face.empty() ? GetDefaultFace() : face;
}

}  // namespace

void Image::Draw(Bitmap& target) {
    DrawImage(target, asset, bounds.x, bounds.y, bounds.width, bounds.height);
}

bool Frame::HitTest(float x, float y) const {
    // Both boxes are compared with the same x and y, so the drag box is in the bounds' coordinate
    // system, not relative to their corner.
    return Layer::HitTest(x, y) && x >= dragBox.x && x < dragBox.x + dragBox.width && y >= dragBox.y &&
           y < dragBox.y + dragBox.height;
}

void Frame::OnMouseDrag(float x, float y) {
    if (dragFunction) dragFunction(x, y);
}

void Button::Draw(Bitmap& target) {
    // The last branch takes BUTTON_DISABLED and any value that is not one of the constants.
    const Bitmap* image = state == BUTTON_UP      ? imageUp
                          : state == BUTTON_DOWN  ? imageDown
                          : state == BUTTON_HOVER ? imageHover
                                                  : imageDisabled;
    DrawImage(target, image, bounds.x, bounds.y, bounds.width, bounds.height);
    if (caption.empty()) return;
    const Color& color = state == BUTTON_UP      ? colorUp
                         : state == BUTTON_DOWN  ? colorDown
                         : state == BUTTON_HOVER ? colorHover
                                                 : colorDisabled;
    // The flags are, by position, single line, centred and vertically centred.
    DrawLabelText(target, caption, FaceOr(face), size, color, bounds, LayoutFlags{true, true, true});
}

void Button::OnMouseDown(float, float) {
    if (state != BUTTON_DISABLED) state = BUTTON_DOWN;
}

void Button::OnMouseOver(float, float) {
    if (state != BUTTON_DISABLED) state = BUTTON_HOVER;
}

void Button::OnMouseLeave(float, float) {
    // Only a hover is undone, so a button disabled in the meantime stays disabled.
    if (state == BUTTON_HOVER) state = BUTTON_UP;
}

void Button::OnMouseUp(float x, float y) {
    if (state == BUTTON_DISABLED) return;
    const bool hit = HitTest(x, y);
    // The click function runs while the state is still BUTTON_DOWN, and the state is written
    // afterwards, so the button must outlive the call.
    if (hit && state == BUTTON_DOWN) Click();
    state = hit ? BUTTON_HOVER : BUTTON_UP;
}

void Button::Click() {
    if (clickFunction) clickFunction(*this);
}

void Checkbox::Draw(Bitmap& target) {
    DrawImage(target, boxImage, bounds.x, bounds.y, bounds.width, bounds.height);
    if (checked) DrawImage(target, tickImage, bounds.x, bounds.y, bounds.width, bounds.height);
}

// Toggles on the press itself, so dragging away before the release does not take it back.
void Checkbox::OnMouseDown(float, float) {
    checked = !checked;
}

void Progress::Draw(Bitmap& target) {
    const float x = bounds.x;
    const float y = bounds.y;
    const float w = bounds.width;
    const float h = bounds.height;
    DrawImage(target, emptyImage, x, y, w, h);
    // Written as a negation so that NaN stops here too.
    if (!(percent > 0)) return;
    // A bar range with x 10 and width 200 at 0.5 fills to 110; the result is capped at the
    // widget's width.
    const float fill = std::min(barRange.x + barRange.width * static_cast<float>(percent), w);
    DrawImage(target, fullImage, x, y, fill, h);
    // A full bar has no lead.
    if (percent >= 1) return;
    // The lead follows the end of the fill but may not start before the bar. With that range and a
    // lead box of x -8 and width 16, a fill of 110 gives left 102 and the full width 16. A fill of
    // 14 gives left 10 instead of 6 and width 12, so the lead's first 4 columns are cut off.
    const float left = std::max(barRange.x, fill + leadBox.x);
    const float width = leadBox.x + leadBox.width + fill - left;
    // A lead cut away entirely, or one whose start would lie outside its image, is not drawn.
    if (width <= 0 || width > leadBox.width) return;
    DrawImagePart(target, leadImage, x + left, y + barRange.y + leadBox.y, leadBox.width - width, 0, width,
                  leadBox.height);
}

void Label::Draw(Bitmap& target) {
    DrawLabelText(target, text, FaceOr(face), size, color, bounds, layout);
}

void Status::Draw(Bitmap& target) {
    if (!raised) {
        Label::Draw(target);
        return;
    }
    if (icon == nullptr) {
        DrawLabelText(target, text, FaceOr(face), size, raisedColor, bounds, layout);
        return;
    }
    DrawImage(target, icon, bounds.x, bounds.y + iconBox.y, iconBox.width, iconBox.height);
    Rect narrowed = bounds;
    // Leaves 4 units between icon and text: x 10 and width 200 with an icon 16 wide become x 30
    // and width 180.
    narrowed.x += iconBox.width + 4;
    narrowed.width -= iconBox.width + 4;
    DrawLabelText(target, text, FaceOr(face), size, raisedColor, narrowed, layout);
}

void Link::Draw(Bitmap& target) {
    // Pressed and hover take precedence, so the visited colour shows only when the link is at
    // rest.
    const Color& current = state == LINK_PRESSED ? pressedColor
                           : state == LINK_HOVER ? hoverColor
                           : visited             ? visitedColor
                                                 : color;
    if (icon != nullptr) {
        DrawLabelTextWithIcon(target, text, FaceOr(face), size, current, bounds, layout, icon, iconBox);
    } else {
        DrawLabelText(target, text, FaceOr(face), size, current, bounds, layout);
    }
}

void Link::OnMouseDown(float, float) {
    state = LINK_PRESSED;
}

void Link::OnMouseOver(float, float) {
    state = LINK_HOVER;
}

void Link::OnMouseLeave(float, float) {
    if (state == LINK_HOVER) state = LINK_NORMAL;
}

void Link::OnMouseUp(float x, float y) {
    const bool hit = HitTest(x, y);
    if (hit && state == LINK_PRESSED) {
        // Set before the click function runs, so that function already sees the link as visited.
        visited = true;
        // A click function replaces the browser: when one is set, `url` is not opened here.
        if (clickFunction) {
            clickFunction(*this);
        } else if (!url.empty()) {  // an empty url opens no browser
            BrowserOpener()(url);
        }
    }
    state = hit ? LINK_HOVER : LINK_NORMAL;
}

void Link::FlipY(float height) {
    Layer::FlipY(height);
    // The icon box is measured within the bounds, so it is flipped by their height, not the
    // surface's: y 2 and height 12 in bounds 20 high give y 6.
    iconBox.y = bounds.height - iconBox.y - iconBox.height;
}

// Hands out a reference to one shared function, so assigning to it changes the opener for all
// links.
std::function<bool(const std::string&)>& Link::BrowserOpener() {
    static std::function<bool(const std::string&)> opener = [](const std::string& page) {
        return Veltrane::URL::OpenInBrowser(page);
    };
    return opener;
}

}  // namespace ui
