// A screen: its widgets in drawing order, found by id, and the mouse routing among them.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bootstrapper/ui/widgets/Layer.h"

namespace ui {

class Screen {
public:
    explicit Screen(std::string name) : m_name(std::move(name)) {}

    const std::string& GetName() const { return m_name; }
    // Appends a widget; a non-empty id enters the id map (a later widget of the same id wins there).
    Layer& Add(std::unique_ptr<Layer> widget);
    const std::vector<std::unique_ptr<Layer>>& Widgets() const { return m_widgets; }
    // The widget of that id, or null.
    Layer* Find(const std::string& id) const;
    template <typename T>
    T* FindAs(const std::string& id) const {
        return dynamic_cast<T*>(Find(id));
    }

    // Every visible widget, first to last.
    void Draw(Bitmap& target);

    // Left button pressed: the last visible, interactive widget hit gets it and holds the press.
    void PressMouse(float x, float y);
    // The press holder gets the drag; otherwise the hover widget changes as the mouse moves.
    void MoveMouse(float x, float y);
    void ReleaseMouse(float x, float y);
    // The press holder is forgotten without any call.
    void LoseCapture() { m_pressed = nullptr; }
    void LeaveHover(float x, float y);

    Layer* GetPressHolder() const { return m_pressed; }
    Layer* GetHoverWidget() const { return m_hover; }

private:
    Layer* TopmostInteractive(float x, float y) const;

    std::string m_name;
    std::vector<std::unique_ptr<Layer>> m_widgets;
    std::map<std::string, Layer*> m_byId;
    Layer* m_pressed = nullptr;
    Layer* m_hover = nullptr;
};

}  // namespace ui
