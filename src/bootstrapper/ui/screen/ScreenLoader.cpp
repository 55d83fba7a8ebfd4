// The screen loader.
#include "bootstrapper/ui/screen/ScreenLoader.h"

#include <mutex>

#include "bootstrapper/resources/Resources.h"
#include "bootstrapper/ui/draw/ImageCache.h"
#include "bootstrapper/ui/widgets/Widgets.h"
#include "foundation/json/Reader.h"
#include "foundation/log/Log.h"

namespace ui {

namespace {

// Turns a JSON screen description into a Screen filled with widgets. LoadScreen fetches the
// resource text, LoadScreenFromText parses it and walks the "screen" array, and MakeWidget builds
// one widget per usable element. The Read helpers copy a property into a field when its JSON type
// fits and otherwise leave the field alone, so defaults must be set before they run. Text and
// image values pass through two process-wide resolvers, which have to be installed before loading
// because values are resolved while the widgets are built.
qmch::log::LogSource g_source("UI", qmch::log::LEVEL_DEBUG);

// One mutex guards both functions; they are copied or replaced only while it is held.
struct Resolvers {
    std::mutex lock;
    Resolver text;
    Resolver image;
};

// The function-local static is built on first use, so callers do not depend on the order in which
// globals are initialized.
Resolvers& TheResolvers() {
    static Resolvers resolvers;
    return resolvers;
}

// The pointer refers into `object`, so it must not be kept once that object is changed or
// destroyed.
const json::UnknownElement* Member(const json::Object& object, const std::string& key) {
    auto found = object.Find(key);
    return found == object.end() ? nullptr : &found->element;
}

// Answers false and leaves `out` untouched when the key is absent or holds something other than a
// number.
bool ReadNumber(const json::Object& o, const std::string& key, double& out) {
    const json::UnknownElement* e = Member(o, key);
    if (e == nullptr || !e->Is<json::Number>()) return false;
    out = e->CastTo<json::Number>().Value();
    return true;
}

void ReadFloat(const json::Object& o, const std::string& key, float& out) {
    double value = 0;
    if (ReadNumber(o, key, value)) out = static_cast<float>(value);
}

void ReadInt(const json::Object& o, const std::string& key, int& out) {
    double value = 0;
    if (!ReadNumber(o, key, value)) return;
    // Converting a double outside the range of int is undefined, so such a value keeps the old
    // setting: 3000000000 is ignored, while 2.9 becomes 2. NaN passes both comparisons, and only
    // `value != value` catches it.
    if (value > 2147483647.0 || value < -2147483648.0 || value != value) return;
    out = static_cast<int>(value);  // truncated toward zero
}

// Only a JSON boolean counts; the number 1 or the string "true" leaves `out` as it was.
void ReadBool(const json::Object& o, const std::string& key, bool& out) {
    const json::UnknownElement* e = Member(o, key);
    if (e != nullptr && e->Is<json::Boolean>()) out = e->CastTo<json::Boolean>().Value();
}

void ReadString(const json::Object& o, const std::string& key, std::string& out) {
    const json::UnknownElement* e = Member(o, key);
    if (e != nullptr && e->Is<json::String>()) out = e->CastTo<json::String>().Value();
}

void ReadText(const json::Object& o, const std::string& key, std::string& out) {
    std::string value;
    const json::UnknownElement* e = Member(o, key);
    if (e == nullptr || !e->Is<json::String>()) return;
    value = e->CastTo<json::String>().Value();
    // An empty string is stored as it is, without asking the resolver. It still overwrites `out`,
    // unlike an absent property.
    out = value.empty() ? value : ResolveTextValue(value);
}

// The caller must have checked that `e` is an array. Items that are not numbers are dropped and
// later ones move up: [10, "a", 20] gives {10, 20}.
std::vector<float> Numbers(const json::UnknownElement& e) {
    std::vector<float> numbers;
    for (const json::UnknownElement& item : e.CastTo<json::Array>()) {
        if (item.Is<json::Number>())
            numbers.push_back(static_cast<float>(item.CastTo<json::Number>().Value()));
    }
    return numbers;
}

// "bounds" and "box": the first up to four numbers; the others keep their values.
void ReadPartialBox(const json::Object& o, const std::string& key, Rect& box) {
    const json::UnknownElement* e = Member(o, key);
    if (e == nullptr || !e->Is<json::Array>()) return;
    std::vector<float> n = Numbers(*e);
    float* fields[] = {&box.x, &box.y, &box.width, &box.height};
    // [5, 6] sets x to 5 and y to 6 and keeps width and height; numbers after the fourth are
    // ignored.
    for (size_t i = 0; i < n.size() && i < 4; ++i) *fields[i] = n[i];
}

// "lead_box", "bar_range" and "image_box": four numbers, or the property counts as absent.
void ReadFullBox(const json::Object& o, const std::string& key, Rect& box) {
    const json::UnknownElement* e = Member(o, key);
    if (e == nullptr || !e->Is<json::Array>()) return;
    std::vector<float> n = Numbers(*e);
    // All or nothing: [1, 2, 3] leaves the whole box unchanged, so a box never mixes old and new
    // values.
    if (n.size() < 4) return;
    box = Rect{n[0], n[1], n[2], n[3]};
}

// Takes red, green, blue and alpha in that order. Three numbers without alpha are too few, and the
// colour keeps its default.
void ReadColor(const json::Object& o, const std::string& key, Color& color) {
    const json::UnknownElement* e = Member(o, key);
    if (e == nullptr || !e->Is<json::Array>()) return;
    std::vector<float> n = Numbers(*e);
    if (n.size() < 4) return;
    color = Color{n[0], n[1], n[2], n[3]};
}

void ReadFlags(const json::Object& o, const std::string& key, LayoutFlags& flags) {
    const json::UnknownElement* e = Member(o, key);
    if (e == nullptr || !e->Is<json::Array>()) return;
    // The array replaces the old flags instead of adding to them, so an empty array clears them
    // all.
    flags.clear();
    for (const json::UnknownElement& item : e->CastTo<json::Array>()) {
        // Position decides the meaning, by the LAYOUT_ constants: [true, false, true] is a single
        // line, not centred, vertically centred. An item that is not a boolean is dropped, which
        // shifts the later flags down by one.
        if (item.Is<json::Boolean>()) flags.push_back(item.CastTo<json::Boolean>().Value());
    }
}

// Shared by label, status and link. The caller sets the default face first, since an absent "face"
// keeps whatever is there.
void ReadLabel(Label& label, const json::Object& o) {
    ReadText(o, "text", label.text);
    ReadColor(o, "color", label.color);
    ReadString(o, "face", label.face);
    ReadFloat(o, "size", label.size);
    ReadFlags(o, "layout", label.layout);
}

// Builds the widget whose type name matches exactly and answers null for an unknown one.
// Exceptions from reading a property pass through to LoadScreenFromText, and the unique_ptr frees
// the unfinished widget.
std::unique_ptr<Layer> MakeWidget(const std::string& type, const json::Object& o,
                                  const Bootstrapper::ResourceTable& res) {
    if (type == "layer") {
        auto w = std::make_unique<Layer>();
        LoadLayerProperties(*w, o);
        return w;
    }
    if (type == "image") {
        auto w = std::make_unique<Image>();
        LoadLayerProperties(*w, o);
        w->asset = LoadImageProperty(o, "asset", res);
        return w;
    }
    if (type == "frame") {
        auto w = std::make_unique<Frame>();
        LoadLayerProperties(*w, o);
        w->asset = LoadImageProperty(o, "asset", res);
        ReadPartialBox(o, "box", w->dragBox);
        return w;
    }
    if (type == "button") {
        auto w = std::make_unique<Button>();
        LoadLayerProperties(*w, o);
        w->imageDisabled = LoadImageProperty(o, "image_disabled", res);
        w->imageUp = LoadImageProperty(o, "image_up", res);
        w->imageDown = LoadImageProperty(o, "image_down", res);
        w->imageHover = LoadImageProperty(o, "image_hover", res);
        // Stored as given, in terms of the BUTTON_ constants; without it the button stays
        // disabled.
        ReadInt(o, "state", w->state);
        ReadText(o, "text", w->caption);
        // Has to come before the read of "face", which overwrites it only when the property is
        // present.
        w->face = GetDefaultFace();
        ReadString(o, "face", w->face);
        ReadFloat(o, "size", w->size);
        ReadColor(o, "text_color_disabled", w->colorDisabled);
        ReadColor(o, "text_color_up", w->colorUp);
        ReadColor(o, "text_color_down", w->colorDown);
        ReadColor(o, "text_color_hover", w->colorHover);
        return w;
    }
    if (type == "checkbox") {
        auto w = std::make_unique<Checkbox>();
        LoadLayerProperties(*w, o);
        w->boxImage = LoadImageProperty(o, "image_checked_bg", res);
        w->tickImage = LoadImageProperty(o, "image_checked", res);
        ReadBool(o, "checked", w->checked);
        return w;
    }
    if (type == "progress") {
        auto w = std::make_unique<Progress>();
        LoadLayerProperties(*w, o);
        w->emptyImage = LoadImageProperty(o, "image_progress_empty", res);
        w->fullImage = LoadImageProperty(o, "image_progress_full", res);
        w->leadImage = LoadImageProperty(o, "image_progress_lead", res);
        // A fraction of the bar, not a number out of 100: 0.5 fills half.
        ReadNumber(o, "percent", w->percent);
        ReadFullBox(o, "lead_box", w->leadBox);
        ReadFullBox(o, "bar_range", w->barRange);
        return w;
    }
    if (type == "label") {
        auto w = std::make_unique<Label>();
        w->face = GetDefaultFace();
        LoadLayerProperties(*w, o);
        ReadLabel(*w, o);
        return w;
    }
    if (type == "status") {
        auto w = std::make_unique<Status>();
        w->face = GetDefaultFace();
        LoadLayerProperties(*w, o);
        ReadLabel(*w, o);
        ReadColor(o, "alt_color", w->raisedColor);
        w->icon = LoadImageProperty(o, "image", res);
        ReadFullBox(o, "image_box", w->iconBox);
        return w;
    }
    if (type == "link") {
        auto w = std::make_unique<Link>();
        w->face = GetDefaultFace();
        LoadLayerProperties(*w, o);
        ReadLabel(*w, o);
        ReadColor(o, "hilight_color", w->hoverColor);
        ReadColor(o, "down_color", w->pressedColor);
        ReadColor(o, "visited_color", w->visitedColor);
        ReadInt(o, "state", w->state);
        ReadBool(o, "visited", w->visited);
        w->icon = LoadImageProperty(o, "image", res);
        ReadFullBox(o, "image_box", w->iconBox);
        // Read as text rather than as a plain string, so an address can also come from the text
        // resolver.
        ReadText(o, "url", w->url);
        return w;
    }
    return nullptr;
}

}  // namespace

// Replaces the previous resolver; an empty function brings back the unchanged use of values.
void SetTextResolver(Resolver resolver) {
    std::lock_guard<std::mutex> lock(TheResolvers().lock);
    TheResolvers().text = std::move(resolver);
}

void SetImageResolver(Resolver resolver) {
    std::lock_guard<std::mutex> lock(TheResolvers().lock);
    TheResolvers().image = std::move(resolver);
}

std::string ResolveTextValue(const std::string& value) {
    Resolver resolver;
    {
        std::lock_guard<std::mutex> lock(TheResolvers().lock);
        // The resolver is copied under the lock and called after its release. It may therefore
        // take its time, or set a resolver itself, without deadlocking on this non-recursive
        // mutex.
        resolver = TheResolvers().text;
    }
    return resolver ? resolver(value) : value;
}

// Same copy-then-call pattern as ResolveTextValue.
std::string ResolveImageValue(const std::string& value) {
    Resolver resolver;
    {
        std::lock_guard<std::mutex> lock(TheResolvers().lock);
        resolver = TheResolvers().image;
    }
    return resolver ? resolver(value) : value;
}

std::string BraceKey(const std::string& value) {
    // The size test comes first because front() and back() are undefined on an empty string.
    // "{Title}" gives "Title"; "{}" has only two characters and gives an empty key.
    if (value.size() > 2 && value.front() == '{' && value.back() == '}')
        return value.substr(1, value.size() - 2);
    return {};
}

// With an entry Logo -> "logo.png" and no `lookup`, "{Logo}" gives "logo.png"; without the entry
// it gives "Logo", the braces gone. "{}" has no key and comes back unchanged.
std::string ResolveWithMap(const std::string& value,
                           const std::unordered_map<std::string, std::string>& resourceMap,
                           const std::function<std::string(const std::string&)>& lookup) {
    const std::string key = BraceKey(value);
    if (key.empty()) return value;
    auto mapped = resourceMap.find(key);
    const std::string name = mapped == resourceMap.end() ? key : mapped->second;
    return lookup ? lookup(name) : name;
}

// Each property is optional: "bounds" of [10, 20] moves the widget and keeps its size.
void LoadLayerProperties(Layer& widget, const json::Object& properties) {
    ReadPartialBox(properties, "bounds", widget.bounds);
    ReadString(properties, "id", widget.id);
    ReadString(properties, "action", widget.action);
    ReadBool(properties, "visible", widget.visible);
}

// Widgets store the raw pointer and do not delete it, so the bitmap must outlive them.
const Bitmap* LoadImageProperty(const json::Object& properties, const std::string& key,
                                const Bootstrapper::ResourceTable& resources) {
    std::string name;
    ReadString(properties, key, name);
    // An absent or empty name gives null before the resolver or the cache is asked.
    if (name.empty()) return nullptr;
    return GetImage(ResolveImageValue(name), resources);
}

std::unique_ptr<Screen> LoadScreen(const std::string& name) {
    return LoadScreen(name, Bootstrapper::ProgramResources());
}

std::unique_ptr<Screen> LoadScreen(const std::string& name, const Bootstrapper::ResourceTable& resources) {
    Bootstrapper::ResourceData data = Bootstrapper::LoadResourceData(resources, "screen." + name + ".json",
                                                                     Bootstrapper::RESOURCE_TYPE_JSON);
    // A missing resource is passed on as empty text, which has no "screen" array and so ends as an
    // empty screen.
    return LoadScreenFromText(name, data ? std::string(data.Text()) : std::string(), resources);
}

std::unique_ptr<Screen> LoadScreenFromText(const std::string& name, const std::string& text,
                                           const Bootstrapper::ResourceTable& resources) {
    // The stored name carries the prefix: loading "main" gives a screen named "screen.main".
    auto screen = std::make_unique<Screen>("screen." + name);
    json::Object root;
    try {
        json::Reader::Read(root, text);
    } catch (const json::Exception&) {
        // Nothing has been added yet, so a syntax error anywhere in the text gives an empty
        // screen, not a partial one.
        return screen;
    }
    const json::UnknownElement* list = Member(root, "screen");
    if (list == nullptr || !list->Is<json::Array>()) return screen;
    // Array order becomes drawing order: later elements lie on top and are hit first by the mouse.
    for (const json::UnknownElement& element : list->CastTo<json::Array>()) {
        if (!element.Is<json::Object>()) continue;
        const json::Object& entry = element.CastTo<json::Object>();
        if (entry.empty()) continue;
        // Only the first member counts: its name is the widget type and its value the properties,
        // as in {"label": {"text": "Hi"}}.
        const json::Object::Member& first = *entry.begin();
        // A type whose value is not an object, or any element that cannot be read, is skipped.
        if (!first.element.Is<json::Object>()) continue;
        // Caught per element, so one bad element does not cost the others. A widget is added only
        // once fully read, so none enters the screen half filled.
        try {
            std::unique_ptr<Layer> widget =
                MakeWidget(first.name, first.element.CastTo<json::Object>(), resources);
            // An unknown type gives null here and is passed over without a log entry.
            if (widget) screen->Add(std::move(widget));
        } catch (const std::exception& error) {
            QMCH_LOG(g_source, qmch::log::LEVEL_ERROR)
                << "Screen " << name << ": element " << first.name << " skipped: " << error.what();
        }
    }
    return screen;
}

}  // namespace ui
