// The widget set and the mouse routing of a screen, on our own surface without a display.
#include <gtest/gtest.h>

#include "bootstrapper/ui/UiTestSupport.h"
#include "bootstrapper/ui/widgets/Screen.h"
#include "bootstrapper/ui/widgets/Widgets.h"

namespace {

using ui_testing::Bgra;

// Records the calls it gets.
class Probe : public ui::Layer {
public:
    // Every probe starts with the same 100 by 100 box at the origin, so probes left alone overlap
    // completely and the order of adding decides which one is hit.
    explicit Probe(std::string name, bool hoverable = true)
        : m_name(std::move(name)), m_hoverable(hoverable) {
        bounds = ui::Rect{0, 0, 100, 100};
    }
    bool IsHoverable() const override { return m_hoverable; }
    void OnMouseDown(float, float) override { s_log.push_back(m_name + ".down"); }
    void OnMouseUp(float, float) override { s_log.push_back(m_name + ".up"); }
    void OnMouseDrag(float, float) override { s_log.push_back(m_name + ".drag"); }
    void OnMouseOver(float, float) override { s_log.push_back(m_name + ".over"); }
    void OnMouseLeave(float, float) override { s_log.push_back(m_name + ".leave"); }
    // One log is shared by all probes, so it shows the order of calls across widgets. It outlives
    // each test, which is why a test clears it before it starts to record.
    static std::vector<std::string> s_log;

private:
    std::string m_name;
    bool m_hoverable;
};
std::vector<std::string> Probe::s_log;

// All four widgets cover (10, 10). Going from the last added to the first, the search has to skip
// the label and the hidden probe, then stop at "b" before it reaches "a".
TEST(WidgetTest, PressGoesToTheLastVisibleInteractiveWidget) {
    Probe::s_log.clear();
    ui::Screen screen("screen.test");
    screen.Add(std::make_unique<Probe>("a"));
    // The screen takes ownership, and the reference from Add stays usable while the screen lives.
    // Its address is what the press holder is compared with.
    auto& b = screen.Add(std::make_unique<Probe>("b"));
    auto hidden = std::make_unique<Probe>("hidden");
    hidden->visible = false;
    screen.Add(std::move(hidden));
    auto label = std::make_unique<ui::Label>();  // not interactive: presses pass through
    label->bounds = ui::Rect{0, 0, 100, 100};
    screen.Add(std::move(label));

    screen.PressMouse(10, 10);
    EXPECT_EQ(screen.GetPressHolder(), &b);
    screen.MoveMouse(20, 20);  // only the holder gets moves
    screen.ReleaseMouse(20, 20);
    // A move during a press arrives as a drag, with no "over", and the lack of entries from "a"
    // and "hidden" shows that the press went to one widget.
    EXPECT_EQ(Probe::s_log, (std::vector<std::string>{"b.down", "b.drag", "b.up"}));
    EXPECT_EQ(screen.GetPressHolder(), nullptr);

    Probe::s_log.clear();
    screen.ReleaseMouse(10, 10);  // no holder: the topmost hit widget gets it
    EXPECT_EQ(Probe::s_log, (std::vector<std::string>{"b.up"}));
}

// The bar covers 0 to 50 in both directions and lies on top. The press and release at (10, 10) end
// there and leave no entry, while (70, 70) misses the bar and reaches the probe beneath.
TEST(WidgetTest, LayersAndProgressBarsSwallowPresses) {
    Probe::s_log.clear();
    ui::Screen screen("screen.test");
    screen.Add(std::make_unique<Probe>("under"));
    auto bar = std::make_unique<ui::Progress>();
    bar->bounds = ui::Rect{0, 0, 50, 50};
    screen.Add(std::move(bar));
    screen.PressMouse(10, 10);
    screen.ReleaseMouse(10, 10);
    screen.PressMouse(70, 70);
    EXPECT_EQ(Probe::s_log, (std::vector<std::string>{"under.down"}));
}

// The two boxes meet at x = 100, so x = 10 hits "left", x = 150 hits "right" and (500, 500) hits
// neither. On a change of widget the old one gets its leave before the new one gets its over;
// moving to empty space gives a leave alone.
TEST(WidgetTest, HoverChangesWithTheMouse) {
    Probe::s_log.clear();
    ui::Screen screen("screen.test");
    auto& left = screen.Add(std::make_unique<Probe>("left"));
    auto right = std::make_unique<Probe>("right");
    right->bounds = ui::Rect{100, 0, 100, 100};
    screen.Add(std::move(right));
    screen.MoveMouse(10, 10);
    screen.MoveMouse(11, 10);  // over on every move
    screen.MoveMouse(150, 10);
    screen.MoveMouse(500, 500);
    screen.MoveMouse(10, 10);
    EXPECT_EQ(screen.GetHoverWidget(), &left);
    // Ends the hover without a move, which accounts for the last "left.leave" in the log.
    screen.LeaveHover(0, 0);
    EXPECT_EQ(Probe::s_log, (std::vector<std::string>{"left.over", "left.over", "left.leave", "right.over",
                                                      "right.leave", "left.over", "left.leave"}));
    screen.PressMouse(10, 10);
    // Losing the capture must drop the holder although no release came, or later moves would still
    // go to the old widget as drags.
    screen.LoseCapture();
    EXPECT_EQ(screen.GetPressHolder(), nullptr);
}

// Adds a button covering x 10 to 60 and y 10 to 30. The click function keeps the pointer to the
// counter, so the counter must outlive the screen; the caller declares it first for that reason.
// The cast holds because the object just added is a Button.
ui::Button& AddButton(ui::Screen& screen, int state, int* clicks) {
    auto button = std::make_unique<ui::Button>();
    button->bounds = ui::Rect{10, 10, 50, 20};
    button->state = state;
    button->clickFunction = [clicks](ui::Button& self) {
        ++*clicks;
        self.state = ui::BUTTON_DISABLED;  // overridden by the release
    };
    return static_cast<ui::Button&>(screen.Add(std::move(button)));
}

TEST(WidgetTest, ButtonStates) {
    int clicks = 0;
    ui::Screen screen("screen.test");
    ui::Button& button = AddButton(screen, ui::BUTTON_UP, &clicks);

    screen.PressMouse(20, 20);
    EXPECT_EQ(button.state, ui::BUTTON_DOWN);
    // The button holds the press, so it hears of a release far outside its box. Without that it
    // would stay in BUTTON_DOWN.
    screen.ReleaseMouse(200, 200);  // released outside: no click
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(button.state, ui::BUTTON_UP);

    screen.MoveMouse(20, 20);
    EXPECT_EQ(button.state, ui::BUTTON_HOVER);
    screen.PressMouse(20, 20);
    screen.ReleaseMouse(20, 20);
    EXPECT_EQ(clicks, 1);
    // The click function has just set BUTTON_DISABLED. Seeing BUTTON_HOVER here shows that the
    // release writes the state after the click function returns, and that it picks hover because
    // the mouse is still over the button.
    EXPECT_EQ(button.state, ui::BUTTON_HOVER);
    screen.MoveMouse(200, 200);
    EXPECT_EQ(button.state, ui::BUTTON_UP);

    // While disabled, neither hover nor press nor release may change the state, and the click
    // count stays at 1.
    button.state = ui::BUTTON_DISABLED;
    screen.MoveMouse(20, 20);
    screen.PressMouse(20, 20);
    screen.ReleaseMouse(20, 20);
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(button.state, ui::BUTTON_DISABLED);

    button.state = 3;  // outside the table: drawn disabled, reacts as enabled
    screen.PressMouse(20, 20);
    screen.ReleaseMouse(20, 20);
    EXPECT_EQ(clicks, 2);
}

TEST(WidgetTest, ButtonDrawsTheImageOfItsState) {
    auto up = ui_testing::Solid(4, 4, 0, 255, 0);
    auto disabled = ui_testing::Solid(4, 4, 9, 9, 9);
    ui::Button button;
    button.bounds = ui::Rect{0, 0, 4, 4};
    button.imageUp = up.get();
    button.imageDisabled = disabled.get();
    // The value 3 is not one of the named states. It must fall back to the disabled image and not
    // read past the images.
    for (int state : {ui::BUTTON_UP, ui::BUTTON_DISABLED, 3}) {
        // A new target for each state, so that pixels of the previous drawing cannot satisfy the
        // check.
        ui::Bitmap target(4, 4);
        button.state = state;
        button.Draw(target);
        EXPECT_EQ(target.PixelAt(1, 1), state == ui::BUTTON_UP ? Bgra(0, 255, 0, 255) : Bgra(9, 9, 9, 255));
    }
}

// The checkbox lies at x 10 to 30, y 50 to 70, on top of a frame that fills the whole area. The
// frame can be grabbed in its top 20 rows alone.
TEST(WidgetTest, CheckboxTogglesOnPressAndFrameDragsFromItsBox) {
    ui::Screen screen("screen.test");
    std::vector<std::pair<float, float>> drags;
    auto frame = std::make_unique<ui::Frame>();
    frame->bounds = ui::Rect{0, 0, 200, 100};
    frame->dragBox = ui::Rect{0, 0, 200, 20};
    frame->dragFunction = [&](float x, float y) { drags.emplace_back(x, y); };
    screen.Add(std::move(frame));
    auto box = std::make_unique<ui::Checkbox>();
    box->bounds = ui::Rect{10, 50, 20, 20};
    auto& checkbox = static_cast<ui::Checkbox&>(screen.Add(std::move(box)));

    screen.PressMouse(15, 55);
    EXPECT_TRUE(checkbox.checked);
    // The toggle belongs to the press. If the release toggled too, the box would be unchecked
    // again here.
    screen.ReleaseMouse(15, 55);
    EXPECT_TRUE(checkbox.checked);

    screen.PressMouse(100, 60);  // below the drag box: the frame is not hit
    screen.MoveMouse(110, 70);
    EXPECT_TRUE(drags.empty());
    screen.ReleaseMouse(110, 70);
    // This point is inside the drag box, so the frame becomes the holder. The drag function gets
    // the mouse position (130, 15), not the distance moved (30, 5), and the release adds no
    // further call.
    screen.PressMouse(100, 10);
    screen.MoveMouse(130, 15);
    screen.ReleaseMouse(130, 15);
    EXPECT_EQ(drags, (std::vector<std::pair<float, float>>{{130, 15}}));
}

// The three images differ in their blue byte: 1 is empty, 2 is full, 3 is the lead. A single pixel
// therefore tells which image was drawn last at that place.
TEST(WidgetTest, ProgressBarPixels) {
    auto empty = ui_testing::Solid(100, 10, 1, 1, 1);
    auto full = ui_testing::Solid(100, 10, 2, 2, 2);
    auto lead = ui_testing::Solid(20, 10, 3, 3, 3);
    ui::Progress bar;
    bar.bounds = ui::Rect{0, 0, 100, 10};
    bar.barRange = ui::Rect{10, 0, 80, 10};
    // The lead's x counts from the end of the fill: it begins 15 pixels before that end and, being
    // 20 wide, reaches 5 beyond it.
    bar.leadBox = ui::Rect{-15, 0, 20, 10};
    bar.emptyImage = empty.get();
    bar.fullImage = full.get();
    bar.leadImage = lead.get();
    struct Case {
        double percent;
        std::vector<std::pair<int, uint8_t>> pixels;  // x, blue byte at row 5
    };
    // The ends are special. At 0 the formula would still fill up to x = 10, yet x = 0 must show
    // the empty image. At 1.0 the fill ends at 90 and a lead would cover 75 to 95, yet x = 89
    // shows the full image: a finished bar has no lead.
    const Case cases[] = {
        {0, {{0, 1}, {50, 1}, {99, 1}}},
        // fill = 10 + 80*0.5 = 50; lead from max(10, 35) = 35, width 20-15+50-35... = 20, so [35, 55)
        {0.5, {{0, 2}, {34, 2}, {35, 3}, {54, 3}, {55, 1}}},
        // fill = 18; lead from max(10, 3) = 10, width -15+20+18-10 = 13: cut at the bar range
        {0.1, {{5, 2}, {9, 2}, {10, 3}, {22, 3}, {23, 1}}},
        {1.0, {{0, 2}, {89, 2}, {90, 1}}},
        {7.0, {{0, 2}, {99, 2}}},  // fill clipped to the bounds
    };
    for (const Case& c : cases) {
        ui::Bitmap target(100, 10);
        bar.percent = c.percent;
        bar.Draw(target);
        for (const auto& [x, blue] : c.pixels) {
            EXPECT_EQ(target.PixelAt(x, 5) & 0xFF, blue) << "p=" << c.percent << " x=" << x;
        }
    }
    // A lead cut away entirely is not drawn (its source would lie outside the image).
    bar.leadBox = ui::Rect{-40, 0, 20, 10};
    // The fill ends at 10 + 80 * 0.05 = 14. The lead would start at max(10, 14 - 40) = 10 with
    // width -40 + 20 + 14 - 10 = -16, so nothing of it is left and x = 10 shows the fill.
    bar.percent = 0.05;
    ui::Bitmap target(100, 10);
    bar.Draw(target);
    EXPECT_EQ(target.PixelAt(10, 5) & 0xFF, 2u);
}

TEST(WidgetTest, LinkClicksAndColours) {
    std::vector<std::string> opened;
    // The opener is one function shared by all links. It is replaced so that no real browser
    // starts, and must be put back at the end because the replacement refers to a local vector of
    // this test.
    auto saved = ui::Link::BrowserOpener();
    ui::Link::BrowserOpener() = [&](const std::string& url) {
        opened.push_back(url);
        return true;
    };
    ui::Screen screen("screen.test");
    auto made = std::make_unique<ui::Link>();
    made->bounds = ui::Rect{0, 0, 50, 20};
    auto& link = static_cast<ui::Link&>(screen.Add(std::move(made)));

    screen.PressMouse(5, 5);
    EXPECT_EQ(link.state, ui::LINK_PRESSED);
    screen.ReleaseMouse(5, 5);
    EXPECT_TRUE(link.visited);  // empty url: visited, no browser
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(link.state, ui::LINK_HOVER);

    link.url = "https://support.veltrane.com/error?code=VLTQMTBTS0000000C";
    screen.PressMouse(5, 5);
    screen.ReleaseMouse(5, 5);
    EXPECT_EQ(opened, std::vector<std::string>{link.url});

    bool visitedFirst = false;
    link.visited = false;
    // Reads the flag from inside the click, which proves that the link is marked visited before
    // its click function runs.
    link.clickFunction = [&](ui::Link& self) { visitedFirst = self.visited; };
    screen.PressMouse(5, 5);
    screen.ReleaseMouse(60, 60);  // outside: no click
    EXPECT_FALSE(link.visited);
    EXPECT_EQ(link.state, ui::LINK_NORMAL);
    screen.PressMouse(5, 5);
    screen.ReleaseMouse(5, 5);
    EXPECT_TRUE(visitedFirst);
    EXPECT_EQ(opened.size(), 1u);  // the click function replaces the browser
    ui::Link::BrowserOpener() = saved;
}

// The bounds turn within the given height: 100 - 10 - 20 = 70. The icon box is relative to the
// link, so it turns within the link's own height: 20 - 4 - 10 = 6.
TEST(WidgetTest, FlipYTurnsBoundsAndTheLinkIconBox) {
    ui::Link link;
    link.bounds = ui::Rect{0, 10, 50, 20};
    link.iconBox = ui::Rect{5, 4, 11, 10};
    link.FlipY(100);
    EXPECT_EQ(link.bounds.y, 70);
    EXPECT_EQ(link.iconBox.y, 6);
}

TEST(WidgetTest, RaisedStatusDrawsItsIconAtTheBoxOffset) {
    auto icon = ui_testing::Solid(4, 4, 0, 0, 200);
    ui::Status status;
    status.bounds = ui::Rect{10, 10, 100, 20};
    status.icon = icon.get();
    // The icon lands at the status's own x = 10 and at y = 10 + 3 = 13, covering (10, 13) to (13,
    // 16). The checks below take both corners and the row just above.
    status.iconBox = ui::Rect{50, 3, 4, 4};  // x is not used
    ui::Bitmap target(120, 40);
    status.Draw(target);
    EXPECT_EQ(target.PixelAt(10, 13), 0u);  // not raised: no icon
    status.raised = true;
    status.Draw(target);
    EXPECT_EQ(target.PixelAt(10, 13), Bgra(0, 0, 200, 255));
    EXPECT_EQ(target.PixelAt(13, 16), Bgra(0, 0, 200, 255));
    EXPECT_EQ(target.PixelAt(10, 12), 0u);
}

}  // namespace
