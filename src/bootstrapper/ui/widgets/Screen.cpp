// Mouse routing and drawing of a screen.
#include "bootstrapper/ui/widgets/Screen.h"

namespace ui {

// Owns the widgets, draws them in the order added and routes the mouse in the reverse order, so
// what is seen on top is hit first. A press makes one widget the holder; it gets drags and the
// release wherever the pointer goes, and hover does not change meanwhile. The id map, holder and
// hover are plain pointers to widgets owned by the vector.
Layer& Screen::Add(std::unique_ptr<Layer> widget) {
    Layer& added = *widget;
    m_widgets.push_back(std::move(widget));
    if (!added.id.empty()) m_byId[added.id] = &added;
    return added;
}

Layer* Screen::Find(const std::string& id) const {
    auto found = m_byId.find(id);
    return found == m_byId.end() ? nullptr : found->second;
}

void Screen::Draw(Bitmap& target) {
    for (const auto& widget : m_widgets) {
        if (widget->visible) widget->Draw(target);
    }
}

Layer* Screen::TopmostInteractive(float x, float y) const {
    for (auto it = m_widgets.rbegin(); it != m_widgets.rend(); ++it) {
        Layer* widget = it->get();
        if (widget->visible && widget->IsInteractive() && widget->HitTest(x, y)) return widget;
    }
    return nullptr;
}

void Screen::PressMouse(float x, float y) {
    m_pressed = TopmostInteractive(x, y);
    if (m_pressed != nullptr) m_pressed->OnMouseDown(x, y);
}

void Screen::MoveMouse(float x, float y) {
    if (m_pressed != nullptr) {
        m_pressed->OnMouseDrag(x, y);
        return;
    }
    Layer* found = nullptr;
    for (auto it = m_widgets.rbegin(); it != m_widgets.rend() && found == nullptr; ++it) {
        Layer* widget = it->get();
        if (widget->visible && widget->IsHoverable() && widget->HitTest(x, y)) found = widget;
    }
    if (found != m_hover && m_hover != nullptr) {
        m_hover->OnMouseLeave(x, y);
        m_hover = nullptr;
    }
    // Sent on each move, not only on entry, so a widget still under the pointer can return to its
    // hover look after a release.
    if (found != nullptr) {
        m_hover = found;
        found->OnMouseOver(x, y);
    }
}

void Screen::ReleaseMouse(float x, float y) {
    if (m_pressed != nullptr) {
        Layer* holder = m_pressed;
        // Cleared before the call, so a click function that calls back into the screen finds no
        // holder.
        m_pressed = nullptr;
        holder->OnMouseUp(x, y);
        return;
    }
    if (Layer* widget = TopmostInteractive(x, y)) widget->OnMouseUp(x, y);
}

void Screen::LeaveHover(float, float) {
    if (m_hover == nullptr) return;
    Layer* hover = m_hover;
    // Forgotten first, so a repeated call does nothing.
    m_hover = nullptr;
    hover->OnMouseLeave(0, 0);
}

}  // namespace ui
