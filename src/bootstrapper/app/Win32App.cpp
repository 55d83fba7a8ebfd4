// The application shell.
#include "bootstrapper/app/Win32App.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <typeinfo>

#include "bootstrapper/app/MessageBox.h"
#include "bootstrapper/gui/TextFormat.h"
#include "bootstrapper/resources/ResourceTable.h"
#include "bootstrapper/ui/draw/Font.h"
#include "bootstrapper/ui/widgets/Widgets.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {

namespace {

qmch::log::LogSource& Log() {
    return qmch::log::GetMainSource();
}

constexpr uint32_t TEXT_REFRESH_MS = 100;
constexpr int OFF_SCREEN_FALLBACK = 50;

// Writes position and size separated by commas, so that a moved or resized widget changes the
// screen's description.
void Describe(std::string& out, const ui::Rect& r) {
    out += std::to_string(r.x) + ',' + std::to_string(r.y) + ',' + std::to_string(r.width) + ',' +
           std::to_string(r.height);
}

}  // namespace

std::string DescribeScreen(const ui::Screen& screen) {
    std::string out = screen.GetName();
    for (const std::unique_ptr<ui::Layer>& widget : screen.Widgets()) {
        // Each widget adds one part, opened by a bar. The type tests below are independent, so a
        // widget that matches several of them adds several pieces. Repaint compares the result
        // with the last painted one, so a new property that alters the picture has to be added
        // here, or its change will not be drawn.
        const ui::Layer& w = *widget;
        out += '|';
        // Applied to a reference, typeid gives the widget's real class, so two kinds of widget
        // with equal bounds still differ.
        out += typeid(w).name();
        out += w.visible ? '1' : '0';
        Describe(out, w.bounds);
        if (auto* label = dynamic_cast<const ui::Label*>(&w)) out += ':' + label->text;
        if (auto* status = dynamic_cast<const ui::Status*>(&w)) out += status->raised ? "r" : "n";
        if (auto* link = dynamic_cast<const ui::Link*>(&w)) {
            out += ';' + std::to_string(link->state) + (link->visited ? "v" : "");
        }
        if (auto* button = dynamic_cast<const ui::Button*>(&w)) out += ';' + std::to_string(button->state);
        if (auto* box = dynamic_cast<const ui::Checkbox*>(&w)) out += box->checked ? "x" : "o";
        if (auto* bar = dynamic_cast<const ui::Progress*>(&w)) out += ';' + std::to_string(bar->percent);
    }
    return out;
}

// An empty function is replaced by the real one here, so the rest of the class can call all three
// without a test.
Win32App::Win32App(GuiServices services, WindowMaker makeWindow, FolderDialog folderDialog,
                   MessageBoxFunction messageBox)
    : GuiController(std::move(services)),
      m_makeWindow(makeWindow ? std::move(makeWindow) : WindowMaker(&platform::window::CreateDisplayWindow)),
      m_folderDialog(folderDialog ? std::move(folderDialog) : FolderDialog(&platform::window::ChooseFolder)),
      m_messageBox(messageBox ? std::move(messageBox) : MessageBoxFunction(&ShowMessageBox)) {}

Win32App::~Win32App() = default;

std::string Win32App::MakeTitle() {
    // Without a worker the setup title is chosen.
    const bool setup = GetWorker() == nullptr || GetWorker()->IsSetupMode();
    const std::string key = setup ? "WindowTitle_Setup" : "WindowTitle_Launcher";
    Personality* personality = GetPersonality();
    // The personality may swap the key for its own before the text is looked up; without one the
    // plain key is used.
    return Text(personality != nullptr ? personality->MapStringKey(key) : key);
}

bool Win32App::CreateAppWindow() {
    m_title = MakeTitle();
    platform::window::WindowSpec request;
    request.title = m_title;
    request.className = m_className;
    request.geometry = {0, 0, m_clientWidth, m_clientHeight};
    // The icon: a small mark in the skin's colours.
    constexpr uint32_t ICON_SIZE = 16;
    // The icon data starts with its width and height, followed by 256 pixels row by row, which
    // makes 258 entries.
    request.icon = {ICON_SIZE, ICON_SIZE};
    for (uint32_t y = 0; y < ICON_SIZE; ++y) {
        for (uint32_t x = 0; x < ICON_SIZE; ++x) {
            // True on the outermost ring of pixels, which gets the border colour.
            const bool edge = x == 0 || y == 0 || x == ICON_SIZE - 1 || y == ICON_SIZE - 1;
            request.icon.push_back(edge ? 0xFFC08A2E : 0xFF2B2B30);
        }
    }
    // The maker reports through this why it returned no window. A missing display is told apart
    // from other failures, because a message box would need that display too.
    platform::window::OpenResult result = platform::window::OpenResult::Ok;
    m_window = m_makeWindow(request, result);
    if (!m_window) {
        if (result == platform::window::OpenResult::NoDisplay) {
            // Without a display the box itself can only be the standard-error line.
            std::fprintf(stderr, "%s: %s\n", TEXT_ERROR_CAPTION, TEXT_REGISTRATION_FAILED);
        } else {
            m_messageBox(TEXT_ERROR_CAPTION, TEXT_CREATION_FAILED);
        }
        // Run returns this code when it gets false, so it must be set before leaving.
        m_exitCode = 1;
        return false;
    }
    // Centred across, but a third of the way down. On a 1920 by 1080 screen the 496 by 176 window
    // goes to x = 1424 / 2 = 712 and y = 904 / 3 = 301. A screen smaller than the window gives a
    // negative result, and the fixed fallback replaces it.
    int x = (m_window->ScreenWidth() - m_clientWidth) / 2;
    int y = (m_window->ScreenHeight() - m_clientHeight) / 3;
    if (x < 0) x = OFF_SCREEN_FALLBACK;
    if (y < 0) y = OFF_SCREEN_FALLBACK;
    m_window->Move(x, y);

    // A missing font is logged and start-up goes on.
    if (!ui::RegisterEmbeddedFont(ProgramResources())) {
        QMCH_LOG(Log(), qmch::log::LEVEL_WARNING) << "The embedded font is missing";
    }
    const std::string locale = GetWorker() != nullptr ? GetWorker()->GetLocale() : std::string();
    const std::string fallback = ui::SelectFallbackFontFace(locale);
    // An empty face means that the locale needs no other font, and the default stays as it was.
    if (!fallback.empty()) ui::SetDefaultFace(fallback);
    return true;
}

int Win32App::Run() {
    if (!CreateAppWindow()) return m_exitCode;
    (void)GetPersonality();
    // The window has to exist before this, since the running worker leads to screens being shown
    // in it.
    if (!StartWorker()) {
        QMCH_LOG(Log(), qmch::log::LEVEL_ERROR) << "The worker thread could not be started";
        return 1;
    }
    RunLoop();
    return m_exitCode;
}

void Win32App::RunLoop(int tickLimit) {
    using Clock = std::chrono::steady_clock;
    // Due at once, so the first pass ticks before it waits for input.
    auto nextTick = Clock::now();
    int ticks = 0;
    while (!m_quitReceived && m_window) {
        const auto now = Clock::now();
        if (now >= nextTick) {
            Tick();
            ++ticks;
            // Leaves without dropping the window, so that a caller with a limit can still inspect
            // it. The limit is tested after a tick, so a limit of 0 still runs one.
            if (tickLimit >= 0 && ticks >= tickLimit) return;
            // Counted from the time read before the tick, so the tick's own duration is part of
            // the period. Missed ticks are not made up.
            nextTick = now + std::chrono::milliseconds(TICK_PERIOD_MS);
            continue;
        }
        // The cast cuts off the fraction and the added millisecond makes up for it: with 14.6 ms
        // left the wait is 15, and with 0.4 ms left it is 1 and not a busy 0.
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextTick - now).count() + 1;
        platform::window::Event event;
        if (m_window && m_window->NextEvent(event, static_cast<int>(wait))) HandleEvent(event);
    }
    // The window is dropped here, after the last handler has returned, and not in Quit, which may
    // be running inside one of the window's events.
    m_window.reset();
}

void Win32App::HandleEvent(const platform::window::Event& event) {
    using platform::window::EventType;
    ui::Screen* screen = GetActiveScreen();
    // The low 16 bits are read as a signed number, because a captured pointer can lie left of or
    // above the window: 65535 means -1.
    const auto x = static_cast<float>(static_cast<int16_t>(event.x));
    const auto y = static_cast<float>(static_cast<int16_t>(event.y));
    switch (event.type) {
        case EventType::Close:
            RequestQuit();
            break;
        case EventType::KeyReturn:
            OnReturnKey();
            break;
        case EventType::KeyOther:
            break;
        case EventType::Restored:
            FitWindowToScreen();
            break;
        case EventType::Redraw:
            // Forgetting the painted state makes Repaint draw even though no widget has changed;
            // the window's content itself was lost.
            m_paintedState.clear();
            Repaint();
            break;
        case EventType::PointerMove:
            if (screen == nullptr) break;
            m_trackingMouse = true;
            screen->MoveMouse(x, y);
            break;
        case EventType::LeftDown:
            // DragWindow subtracts this point from the cursor, so it must be stored before the
            // screen handles the press, which may start a drag.
            m_dragAnchorX = static_cast<int16_t>(event.x);
            m_dragAnchorY = static_cast<int16_t>(event.y);
            // With the capture, the release reaches this window even if the pointer has left it by
            // then.
            if (m_window) m_window->Capture();
            if (screen != nullptr) screen->PressMouse(x, y);
            break;
        case EventType::LeftUp:
            // The screen handles the release while the capture still holds; in the other order the
            // loss of capture could cancel the press first.
            if (screen != nullptr) screen->ReleaseMouse(x, y);
            if (m_window) m_window->ReleaseCapture();
            break;
        case EventType::CaptureLost:
            if (screen != nullptr) screen->LoseCapture();
            break;
        case EventType::PointerLeave:
            if (screen != nullptr) screen->LeaveHover(x, y);
            m_trackingMouse = false;
            break;
    }
}

void Win32App::Paint() {
    ui::Screen* screen = GetActiveScreen();
    if (!m_window || screen == nullptr) return;
    const platform::window::Geometry geometry = m_window->GetGeometry();
    if (geometry.width <= 0 || geometry.height <= 0) return;
    // The bitmap is kept from frame to frame and made anew when the window's size has changed.
    if (!m_bitmap || m_bitmap->Width() != geometry.width || m_bitmap->Height() != geometry.height) {
        m_bitmap = std::make_unique<ui::Bitmap>(geometry.width, geometry.height);
    }
    // Removes the previous frame, which would otherwise show wherever the new one draws nothing.
    m_bitmap->Clear();
    screen->Draw(*m_bitmap);
    m_window->Present(m_bitmap->Pixels().data(), m_bitmap->Width(), m_bitmap->Height(), m_bitmap->Stride());
    // Stored once the frame is out, so the next Repaint compares against what the window really
    // shows.
    m_paintedState = DescribeScreen(*screen);
}

void Win32App::Repaint() {
    ui::Screen* screen = GetActiveScreen();
    // A hidden window is skipped without touching the painted state, so the change is still
    // pending when it is shown.
    if (screen == nullptr || !m_window || !m_window->IsShown()) return;
    // The window's size is not asked of the server on every tick: a resize brings an expose, which clears
    // the painted state.
    if (DescribeScreen(*screen) == m_paintedState) return;
    Paint();
}

void Win32App::FitWindowToScreen() {
    ui::Screen* screen = GetActiveScreen();
    if (screen == nullptr || screen->Widgets().empty() || !m_window) return;
    // The first widget is taken as the background, and its size decides the window's size. An
    // empty screen was turned away above, so front is valid.
    const ui::Rect& background = screen->Widgets().front()->bounds;
    const int wantedWidth = static_cast<int>(background.width);
    const int wantedHeight = static_cast<int>(background.height);
    const platform::window::Geometry current = m_window->GetGeometry();
    // Grow around the middle on the axis that grows, keep the other coordinate, and stay on the screen.
    bool move = false;
    int x = current.x;
    int y = current.y;
    if (current.width < wantedWidth) {
        // Half of the growth goes to the left. From 496 to 800 wide at x = 100, the shift is 304 /
        // 2 = 152, which gives -52, and the clamp below puts it at 0.
        x = current.x - (wantedWidth - current.width) / 2;
        if (x < 0) x = 0;
        move = true;
    }
    if (current.height < wantedHeight) {
        y = current.y - (wantedHeight - current.height) / 2;
        if (y < 0) y = 0;
        move = move || current.width < wantedWidth;
    }
    m_window->Show({x, y, wantedWidth, wantedHeight}, move);
    // The frame in the bitmap has the old size, so the next Repaint must not skip it.
    if (current.width != wantedWidth || current.height != wantedHeight) m_paintedState.clear();
}

bool Win32App::ChooseFolder(std::string& path, const std::string& folderName) {
    // The dialog opens in the parent of the current path, because the last part is the program's
    // folder, which is added again below.
    const std::string start = std::filesystem::path(path).parent_path().string();
    std::string chosen;
    if (m_folderDialog(Text("WindowTitle_Choose_Folder"), Text("Btn_SelectFolder"), start, chosen) !=
        platform::window::FolderChoice::Chosen) {
        return false;
    }
    std::error_code error;
    std::filesystem::path result(chosen);
    // A folder that does not exist is replaced by its parent. The error argument makes a failed
    // check count as missing instead of throwing.
    if (!std::filesystem::exists(result, error)) result = result.parent_path();
    path = (result / folderName).string();
    return true;
}

void Win32App::UpdateBootstrapProgress() {
    ui::Screen* screen = GetActiveScreen();
    if (screen == nullptr) return;
    const uint32_t now = Now();
    // The text changes at most every 100 ms, while the bar below follows each call. The unsigned
    // difference survives a wrap of the counter: a last refresh at 4294967290 and a present time
    // of 20 differ by 26. The flag lets the first call through, when there is no earlier time to
    // compare.
    if (!m_textRefreshed || now - m_lastTextRefresh >= TEXT_REFRESH_MS) {
        std::string& status = StatusText();
        status.append(static_cast<size_t>((now / 500) % 4), '.');
        if (auto* label = screen->FindAs<ui::Label>("bootstrap_text")) label->text = status;
        m_lastTextRefresh = now;
        m_textRefreshed = true;
    }
    if (auto* bar = screen->FindAs<ui::Progress>("bootstrap_progress")) bar->percent = GetOverallProgress();
}

void Win32App::ShowError() {
    ui::Screen* screen = GetActiveScreen();
    if (screen == nullptr) return;
    const std::string code = GetErrorCode();
    // The texts are filled in again when the code changes, not on each tick. The remembered code
    // starts empty, so an empty code leaves the widgets as they are.
    if (code != m_shownErrorCode) {
        if (auto* text = screen->FindAs<ui::Label>("error_text")) text->text = GetErrorMessage();
        if (auto* link = screen->FindAs<ui::Link>("error_link")) {
            link->text = FillFormat("%s: %s", {Text("Error_Link_Label"), code});
            link->url = Services().errorLink(GetWorker() != nullptr ? GetWorker()->GetLocale() : "", code);
        }
        m_shownErrorCode = code;
    }
    Repaint();
}

void Win32App::ShowFatalMessage() {
    // Hidden first, so that the box does not appear next to a window that no longer works.
    if (m_window) m_window->Hide();
    m_messageBox(m_title, GetErrorMessage());
}

void Win32App::Quit() {
    m_exitCode = 0;
    // RunLoop sees this flag at its next pass. Until then the window object stays alive and is
    // merely hidden.
    m_quitReceived = true;
    if (m_window) m_window->Hide();
}

void Win32App::DragWindow() {
    int x = 0;
    int y = 0;
    if (!m_window || !m_window->GetCursor(x, y)) return;
    // Keeps the grabbed point under the cursor: with the cursor at 700, 400 and the press at 30,
    // 10 inside the window, the window's corner goes to 670, 390.
    m_window->Move(x - m_dragAnchorX, y - m_dragAnchorY);
}

void Win32App::Minimize() {
    if (m_window && !m_window->IsMinimized()) m_window->Minimize();
}

}  // namespace Bootstrapper
