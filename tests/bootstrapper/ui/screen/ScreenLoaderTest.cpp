// Screens from their JSON descriptions.
#include "bootstrapper/ui/screen/ScreenLoader.h"

#include <gtest/gtest.h>

#include "bootstrapper/ui/UiTestSupport.h"
#include "bootstrapper/ui/widgets/Widgets.h"

namespace {

// The type name a widget has in a screen file.
std::string TypeOf(const ui::Layer& w) {
    // The first matching cast wins. A type that derives from another one in this list has to be
    // tested before its base, or its widgets would be reported under the base's name. Whatever
    // matches none of the casts falls through to "layer".
    if (dynamic_cast<const ui::Frame*>(&w)) return "frame";
    if (dynamic_cast<const ui::Image*>(&w)) return "image";
    if (dynamic_cast<const ui::Button*>(&w)) return "button";
    if (dynamic_cast<const ui::Checkbox*>(&w)) return "checkbox";
    if (dynamic_cast<const ui::Progress*>(&w)) return "progress";
    if (dynamic_cast<const ui::Link*>(&w)) return "link";
    if (dynamic_cast<const ui::Status*>(&w)) return "status";
    if (dynamic_cast<const ui::Label*>(&w)) return "label";
    return "layer";
}

// GoogleTest builds a new fixture for each test, so images added to the table by one test are gone
// in the next. The two resolvers are set through free functions and not held by the fixture, which
// is why they have to be cleared by hand.
class ScreenLoaderTest : public ::testing::Test {
protected:
    // Runs after the test body, also when an ASSERT ended it early. The resolvers set by the tests
    // hold references to maps local to the body, so they must be replaced by empty ones before
    // another test loads a screen.
    void TearDown() override {
        ui::SetTextResolver({});
        ui::SetImageResolver({});
    }
    // Wraps the comma-separated widget entries in the document the loader expects: passing {}
    // gives {"screen": [{}]}. The name "test" is what GetName later shows behind its prefix.
    std::unique_ptr<ui::Screen> Load(const std::string& widgets) {
        return ui::LoadScreenFromText("test", "{\"screen\": [" + widgets + "]}", m_table.Table());
    }
    // Passed to the loader as the place to look up images. A test that wants an image found must
    // add it before calling Load.
    ui_testing::PngTable m_table;
};

TEST_F(ScreenLoaderTest, Boxes) {
    // Box "b" mixes a string and too many numbers. The string is skipped without leaving a gap and
    // the numbers close up, so 1, 2, 3, 4 become x, y, width and height, and the 5 is dropped.
    auto screen = Load(R"({"layer": {"id": "a", "bounds": [10, 20]}},
                          {"layer": {"id": "b", "bounds": [1, "a", 2, 3, 4, 5]}},
                          {"progress": {"id": "p", "lead_box": [1, 2, 3], "bar_range": [6, 6, 350, 10]}},
                          {"frame": {"id": "f", "box": [5]}})");
    // Fatal on purpose: the lines below dereference the results of Find, so going on without the
    // widgets would crash the test program.
    ASSERT_EQ(screen->Widgets().size(), 4u);
    const ui::Rect a = screen->Find("a")->bounds;
    EXPECT_EQ(a.x, 10);
    EXPECT_EQ(a.y, 20);
    // A short bounds list is still used: its two numbers fill x and y, and the size stays 0.
    EXPECT_EQ(a.width, 0);
    const ui::Rect b = screen->Find("b")->bounds;
    EXPECT_EQ(b.x, 1);
    EXPECT_EQ(b.y, 2);
    EXPECT_EQ(b.width, 3);
    EXPECT_EQ(b.height, 4);
    auto* p = screen->FindAs<ui::Progress>("p");
    ASSERT_NE(p, nullptr);
    // Had the three numbers been used as they are for bounds, the width would be 3. The 0 shows
    // that the whole list was dropped.
    EXPECT_EQ(p->leadBox.width, 0);  // fewer than four numbers: absent
    EXPECT_EQ(p->barRange.width, 350);
    // The frame's "box" key ends up in dragBox and follows the rule of bounds, so a single number
    // is enough to set x.
    EXPECT_EQ(screen->FindAs<ui::Frame>("f")->dragBox.x, 5);
}

TEST_F(ScreenLoaderTest, LayoutFlagsAndDefaults) {
    // Each entry breaks one expectation about types: a short or empty flag list, a string in place
    // of a list, a string for a number, a fraction for a whole number, and a number for a boolean.
    auto screen = Load(R"({"label": {"id": "one", "layout": [true]}},
                          {"label": {"id": "none", "layout": []}},
                          {"label": {"id": "missing", "layout": "single"}},
                          {"button": {"id": "button", "size": "big", "state": 2.9}},
                          {"button": {"id": "plain"}},
                          {"link": {"id": "link", "visible": 0}})");
    // The flags are kept at the length given. One flag stays a list of one and is not padded, so
    // code reading a later flag must check the size first.
    EXPECT_EQ(screen->FindAs<ui::Label>("one")->layout, (ui::LayoutFlags{true}));
    EXPECT_TRUE(screen->FindAs<ui::Label>("none")->layout.empty());
    EXPECT_TRUE(screen->FindAs<ui::Label>("missing")->layout.empty());
    // The fraction is cut off, not rounded: 2.9 gives 2, where rounding would give 3.
    EXPECT_EQ(screen->FindAs<ui::Button>("button")->state, 2);
    EXPECT_EQ(screen->FindAs<ui::Button>("button")->size, 0);  // wrong type: default stays
    EXPECT_EQ(screen->FindAs<ui::Button>("plain")->state, ui::BUTTON_DISABLED);
    // The 0 is not taken as false. Only a real boolean can hide a widget, so the default of
    // visible stays.
    EXPECT_TRUE(screen->Find("link")->visible);
}

TEST_F(ScreenLoaderTest, TextValuesResolveThroughTheMapAndTheStrings) {
    // Resolving takes two steps. "{Install_Header}" loses its braces, the map turns the key into
    // Install_Header_Krennoth, and the strings turn that into the caption. Btn_Close is not in the
    // map, so it goes to the strings unchanged.
    const std::unordered_map<std::string, std::string> map = {{"Install_Header", "Install_Header_Krennoth"}};
    const std::map<std::string, std::string> strings = {
        {"Install_Header_Krennoth", "Krennoth Saga Installation"}, {"Btn_Close", "Close"}};
    ui::SetTextResolver([&](const std::string& value) {
        return ui::ResolveWithMap(value, map, [&](const std::string& key) {
            auto found = strings.find(key);
            // Putting the braces back makes an unknown key come out as it was written, so
            // "{Nobody_Knows}" stays visible on the screen and does not turn into an empty text.
            return found == strings.end() ? "{" + key + "}" : found->second;
        });
    });
    auto screen = Load(R"({"label": {"id": "h", "text": "{Install_Header}"}},
                          {"label": {"id": "c", "text": "{Btn_Close}"}},
                          {"label": {"id": "u", "text": "{Nobody_Knows}"}},
                          {"label": {"id": "e", "text": "{}"}},
                          {"label": {"id": "o", "text": "{"}},
                          {"label": {"id": "p", "text": "plain"}})");
    EXPECT_EQ(screen->FindAs<ui::Label>("h")->text, "Krennoth Saga Installation");
    EXPECT_EQ(screen->FindAs<ui::Label>("c")->text, "Close");
    EXPECT_EQ(screen->FindAs<ui::Label>("u")->text, "{Nobody_Knows}");
    EXPECT_EQ(screen->FindAs<ui::Label>("e")->text, "{}");
    // A lone brace is no complete placeholder, so it passes through as plain text.
    EXPECT_EQ(screen->FindAs<ui::Label>("o")->text, "{");
    EXPECT_EQ(screen->FindAs<ui::Label>("p")->text, "plain");
}

TEST_F(ScreenLoaderTest, ImagesResolveAndMissingOnesGiveNone) {
    // One pixel of four bytes, matching the 1 by 1 RGBA size given to EncodePng.
    const unsigned char rgba[] = {1, 2, 3, 255};
    m_table.Add("bg.png", ui_testing::EncodePng(1, 1, PNG_FORMAT_RGBA, rgba));
    const std::unordered_map<std::string, std::string> map = {{"WindowBackground", "bg.png"}};
    // The empty third argument means there is no second lookup after the map, unlike the text
    // resolver above.
    ui::SetImageResolver([&](const std::string& value) { return ui::ResolveWithMap(value, map, {}); });
    auto screen = Load(R"({"image": {"id": "mapped", "asset": "{WindowBackground}"}},
                          {"image": {"id": "direct", "asset": "BG.PNG"}},
                          {"image": {"id": "missing", "asset": "{Resource ImageTemplate_mac ../../Skin/x.png}"}},
                          {"image": {"id": "number", "asset": 7}})");
    EXPECT_NE(screen->FindAs<ui::Image>("mapped")->asset, nullptr);
    EXPECT_NE(screen->FindAs<ui::Image>("direct")->asset, nullptr);  // names are matched without case
    // A missing image costs only the picture: the widget itself is still created and can be found,
    // with a null asset. Drawing code has to expect that.
    EXPECT_EQ(screen->FindAs<ui::Image>("missing")->asset, nullptr);
    EXPECT_EQ(screen->FindAs<ui::Image>("number")->asset, nullptr);
}

TEST_F(ScreenLoaderTest, DuplicatesUnknownTypesAndBadElements) {
    // Seven entries give two widgets, the two labels called "same". Type names match by exact
    // case, and an entry is skipped when it is no object, is empty, or holds something other than
    // an object under its type. The extra key in the last entry does no harm.
    auto screen = Load(R"({"label": {"id": "same", "text": "first"}},
                          {"slider": {"id": "unknown"}},
                          {"Label": {"id": "wrong case"}},
                          7,
                          {"label": "not an object"},
                          {},
                          {"label": {"id": "same", "text": "second"}, "ignored": true})");
    ASSERT_EQ(screen->Widgets().size(), 2u);
    // Both duplicates stay in the list, and a lookup by name returns the later one.
    EXPECT_EQ(screen->FindAs<ui::Label>("same")->text, "second");
    EXPECT_EQ(screen->Find("unknown"), nullptr);
    EXPECT_EQ(screen->GetName(), "screen.test");
}

TEST_F(ScreenLoaderTest, UnreadableDocumentsGiveEmptyScreens) {
    // Three of these texts do not parse at all, and the other three are valid JSON without a
    // "screen" list. Both kinds must give a screen object with no widgets, never a null pointer,
    // since the result is dereferenced at once.
    for (const char* text :
         {"", "not json", "{\"screen\": 5}", "{\"other\": []}", "[1, 2]", "{\"screen\": [}"}) {
        auto screen = ui::LoadScreenFromText("x", text, m_table.Table());
        EXPECT_TRUE(screen->Widgets().empty()) << text;
    }
    EXPECT_TRUE(ui::LoadScreen("no_such_screen")->Widgets().empty());
}

TEST_F(ScreenLoaderTest, StoredScreensHaveTheirWidgets) {
    struct Expected {
        const char* id;
        const char* type;
        ui::Rect bounds;
    };
    // Each list names widgets that must be present, not the full content: a screen may hold more,
    // as splash does with install_logo. Lookup is by id, so the order of rows has no meaning.
    const std::vector<std::pair<std::string, std::vector<Expected>>> screens = {
        {"bootstrap",
         {{"drag", "frame", {0, 0, 408, 108}},
          {"win_close_button", "button", {374, 8, 21, 19}},
          {"win_minimize_button", "button", {354, 8, 21, 19}},
          {"mac_close_button", "button", {14, 8, 14, 14}},
          {"mac_minimize_button", "button", {30, 8, 14, 14}},
          {"bootstrap_progress", "progress", {23, 58, 362, 22}},
          {"bootstrap_text", "label", {29, 40, 350, 100}}}},
        {"splash",
         {{"drag", "frame", {0, 0, 738, 468}},
          {"win_close_button", "button", {704, 8, 21, 19}},
          {"install_header", "label", {260, 100, 440, 40}},
          {"qmch_install_location", "status", {260, 183, 370, 20}},
          {"change_qmch", "link", {645, 183, 80, 30}},
          {"qmch_install_space", "status", {260, 203, 440, 30}},
          {"qmch_shortcut_checkbox", "checkbox", {260, 253, 20, 20}},
          {"install_button", "button", {552, 405, 165, 36}}}},
        {"install",
         {{"drag", "frame", {0, 0, 738, 468}},
          {"exit", "button", {254, 405, 92, 36}},
          {"install_progress", "progress", {255, 212, 451, 22}}}},
        {"error",
         {{"drag", "frame", {0, 0, 738, 468}},
          {"error_text", "label", {260, 160, 440, 120}},
          {"exit", "button", {260, 270, 165, 36}},
          {"error_link", "link", {260, 385, 440, 20}}}},
    };
    for (const auto& [name, widgets] : screens) {
        auto screen = ui::LoadScreen(name);
        EXPECT_EQ(screen->GetName(), "screen." + name);
        for (const Expected& e : widgets) {
            const ui::Layer* w = screen->Find(e.id);
            // A missing widget ends the whole test, including the screens still to come, because
            // the pointer is used next. A wrong type or number is only recorded, and the loop goes
            // on.
            ASSERT_NE(w, nullptr) << name << " " << e.id;
            EXPECT_EQ(TypeOf(*w), e.type) << name << " " << e.id;
            EXPECT_EQ(w->bounds.x, e.bounds.x) << name << " " << e.id;
            EXPECT_EQ(w->bounds.y, e.bounds.y) << name << " " << e.id;
            EXPECT_EQ(w->bounds.width, e.bounds.width) << name << " " << e.id;
            EXPECT_EQ(w->bounds.height, e.bounds.height) << name << " " << e.id;
        }
    }
    auto splash = ui::LoadScreen("splash");
    EXPECT_EQ(splash->Find("install_button")->action, "install");
    EXPECT_EQ(splash->Find("change_qmch")->action, "change_qmch");
    EXPECT_FALSE(splash->Find("install_logo")->visible);
    // No resolver is set here. The button for the other platform is still created, just without
    // its picture, while the Windows one finds its image.
    EXPECT_EQ(splash->FindAs<ui::Button>("mac_close_button")->imageUp, nullptr);
    EXPECT_NE(splash->FindAs<ui::Button>("win_close_button")->imageUp, nullptr);
}

bool SameRect(const ui::Rect& a, const ui::Rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Compares exactly, without a tolerance. Expected values therefore need the f suffix where they
// are fractions, so that they round to the same float as the loaded ones.
bool SameColor(const ui::Color& a, const ui::Color& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue && a.alpha == b.alpha;
}

// What the controller and the window rely on: the widgets they find by name, of the type they cast to,
// with the action their clicks dispatch and the visibility they start from. Unnamed decorations and the
// order of the file are the drawing's business (the golden screenshots).
TEST(StoredScreenTest, TheWidgetsTheControllerFindsAreThere) {
    // An empty action stands for a widget whose click dispatches nothing.
    struct Row {
        const char* type;
        const char* id;
        const char* action;
        bool visible;
    };
    const std::vector<Row> frameAndWindowButtons = {
        {"frame", "drag", "drag", true},
        {"button", "win_close_button", "exit", true},
        {"button", "win_minimize_button", "minimize", true},
        {"button", "mac_close_button", "exit", true},
        {"button", "mac_minimize_button", "minimize", true},
    };
    // Copies the five shared rows and appends the screen's own, so bootstrap is checked against 5
    // + 2 = 7 rows.
    auto with = [&](std::vector<Row> rest) {
        std::vector<Row> rows = frameAndWindowButtons;
        rows.insert(rows.end(), rest.begin(), rest.end());
        return rows;
    };
    const std::vector<std::pair<std::string, std::vector<Row>>> screens = {
        {"bootstrap",
         with({{"progress", "bootstrap_progress", "", true}, {"label", "bootstrap_text", "", true}})},
        {"splash", with({{"label", "install_header", "", true},
                         {"image", "install_logo", "", false},
                         {"status", "qmch_install_location", "", true},
                         {"link", "change_qmch", "change_qmch", true},
                         {"status", "qmch_install_space", "", true},
                         {"label", "game_required_space_description", "", true},
                         {"label", "install_form_error", "", false},
                         {"checkbox", "qmch_shortcut_checkbox", "", true},
                         {"label", "uninstall_instructions_header", "", false},
                         {"image", "uninstall_instructions_border", "", false},
                         {"label", "uninstall_instructions_description", "", false},
                         {"button", "install_button", "install", true}})},
        {"install", with({{"button", "exit", "exit", true},
                          {"label", "install_header", "", true},
                          {"image", "install_logo", "", false},
                          {"label", "install_progress_text", "", true},
                          {"label", "install_zone_text", "", true},
                          {"progress", "install_progress", "", true}})},
        {"error", with({{"label", "install_header", "", true},
                        {"label", "error_text", "", true},
                        {"button", "exit", "exit", true},
                        {"link", "error_link", "click_error_link", true}})},
    };
    // The product's resource map names the window background.
    const std::unordered_map<std::string, std::string> map = {
        {"WindowBackground", "krennoth_background.png"}};
    ui::SetImageResolver([&](const std::string& value) { return ui::ResolveWithMap(value, map, {}); });
    // These tests have no fixture and so no TearDown. The destructor also runs when an ASSERT
    // returns early, and since the object is declared after the map, it clears the resolver before
    // the map it refers to is destroyed.
    struct ResetResolver {
        ~ResetResolver() { ui::SetImageResolver({}); }
    } reset;
    for (const auto& [name, rows] : screens) {
        auto screen = ui::LoadScreen(name);
        for (const Row& row : rows) {
            const ui::Layer* w = screen->Find(row.id);
            ASSERT_NE(w, nullptr) << name << " " << row.id;
            EXPECT_EQ(TypeOf(*w), row.type) << name << " " << row.id;
            EXPECT_EQ(w->action, row.action) << name << " " << row.id;
            EXPECT_EQ(w->visible, row.visible) << name << " " << row.id;
        }
        // The other platform's buttons name templates that resolve to no image.
        for (const char* id : {"mac_close_button", "mac_minimize_button"}) {
            const auto* button = screen->FindAs<ui::Button>(id);
            ASSERT_NE(button, nullptr) << name;
            EXPECT_EQ(button->imageUp, nullptr);
            EXPECT_EQ(button->imageDown, nullptr);
            EXPECT_EQ(button->imageHover, nullptr);
            EXPECT_EQ(button->imageDisabled, nullptr);
        }
        EXPECT_NE(screen->FindAs<ui::Frame>("drag")->asset, nullptr) << name;
    }
}

TEST(StoredScreenTest, PropertiesTheScreensGive) {
    auto bootstrap = ui::LoadScreen("bootstrap");
    const auto* bar = bootstrap->FindAs<ui::Progress>("bootstrap_progress");
    // The range equals the widget's 362 by 22 bounds less 6 on every side: 362 - 12 = 350 and 22 -
    // 12 = 10.
    EXPECT_TRUE(SameRect(bar->barRange, ui::Rect{6, 6, 350, 10}));
    // Negative positions are kept as given. This box runs from -51 to 9 across and from -9 to 19
    // down.
    EXPECT_TRUE(SameRect(bar->leadBox, ui::Rect{-51, -9, 60, 28}));
    EXPECT_EQ(bar->percent, 0);
    EXPECT_NE(bar->emptyImage, nullptr);
    EXPECT_NE(bar->fullImage, nullptr);
    EXPECT_NE(bar->leadImage, nullptr);
    const auto* text = bootstrap->FindAs<ui::Label>("bootstrap_text");
    EXPECT_TRUE(SameColor(text->color, ui::Color{1, 1, 1, 1}));
    EXPECT_EQ(text->size, 13);
    // The drag box is lower than the frame, 81 against 108, so the two must not be taken for the
    // same area.
    EXPECT_TRUE(SameRect(bootstrap->FindAs<ui::Frame>("drag")->dragBox, ui::Rect{0, 0, 408, 81}));

    auto splash = ui::LoadScreen("splash");
    EXPECT_TRUE(SameRect(splash->FindAs<ui::Frame>("drag")->dragBox, ui::Rect{0, 0, 738, 81}));
    EXPECT_EQ(splash->FindAs<ui::Label>("install_header")->size, 22);
    // This label is reached by its position, the ninth in the file, so adding or moving a widget
    // before it means changing the index. If another type sits there, the reference cast throws
    // and the test fails.
    EXPECT_EQ(dynamic_cast<const ui::Label&>(*splash->Widgets()[8]).size, 16);
    const auto* location = splash->FindAs<ui::Status>("qmch_install_location");
    EXPECT_NE(location->icon, nullptr);
    EXPECT_TRUE(SameRect(location->iconBox, ui::Rect{5, 4, 11, 11}));
    // The outer parentheses are needed: without them the macro would split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(location->layout, (ui::LayoutFlags{true, false, false, true}));
    EXPECT_TRUE(SameColor(location->raisedColor, ui::Color{1, 0.047f, 0.047f, 1}));
    EXPECT_EQ(splash->FindAs<ui::Label>("game_required_space_description")->color.alpha, 0.3f);
    const auto* shortcut = splash->FindAs<ui::Checkbox>("qmch_shortcut_checkbox");
    EXPECT_TRUE(shortcut->checked);
    EXPECT_NE(shortcut->boxImage, nullptr);
    EXPECT_NE(shortcut->tickImage, nullptr);
    const auto* install = splash->FindAs<ui::Button>("install_button");
    EXPECT_NE(install->imageUp, nullptr);
    EXPECT_EQ(install->imageDisabled, nullptr);  // a disabled install button shows only its caption
    EXPECT_TRUE(SameColor(install->colorDisabled, ui::Color{1, 1, 1, 0.1f}));
    EXPECT_EQ(install->face, ui::GetDefaultFace());

    auto installScreen = ui::LoadScreen("install");
    EXPECT_TRUE(SameColor(installScreen->FindAs<ui::Button>("exit")->colorUp, ui::Color{0, 0.6824f, 1, 1}));
    EXPECT_EQ(installScreen->FindAs<ui::Label>("install_progress_text")->size, 15);
    EXPECT_EQ(installScreen->FindAs<ui::Label>("install_zone_text")->size, 13);
    const auto* large = installScreen->FindAs<ui::Progress>("install_progress");
    // The same margin of 6 as on the bootstrap bar, for a widget 451 wide: 451 - 12 = 439.
    EXPECT_TRUE(SameRect(large->barRange, ui::Rect{6, 6, 439, 10}));
    EXPECT_TRUE(SameRect(large->leadBox, ui::Rect{-51, -9, 60, 28}));

    auto error = ui::LoadScreen("error");
    EXPECT_EQ(error->FindAs<ui::Label>("error_text")->size, 14);
    const auto* link = error->FindAs<ui::Link>("error_link");
    EXPECT_NE(link->icon, nullptr);
    EXPECT_TRUE(SameRect(link->iconBox, ui::Rect{5, 4, 11, 10}));
    EXPECT_EQ(link->layout, (ui::LayoutFlags{true}));
    // Taken as the last widget of the screen, so anything appended to the file after it would be
    // checked in its place.
    const auto& footer = dynamic_cast<const ui::Label&>(*error->Widgets().back());
    EXPECT_TRUE(SameColor(footer.color, ui::Color{0.7f, 0.7f, 0.7f, 0.5f}));
    EXPECT_EQ(footer.size, 12);
    EXPECT_NE(dynamic_cast<const ui::Image&>(*error->Widgets()[8]).asset, nullptr);  // the error shade
}

}  // namespace
