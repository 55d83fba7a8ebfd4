// The application shell: the GUI controller in the program's window, its event loop, drawing, dialogs and
// the window operations the controller asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bootstrapper/gui/GuiController.h"
#include "bootstrapper/ui/draw/Bitmap.h"
#include "platform/window/FolderChooser.h"
#include "platform/window/Window.h"

namespace Bootstrapper {

// Exit texts of the window's start.
constexpr const char* TEXT_REGISTRATION_FAILED = "Window registration Failed!";
constexpr const char* TEXT_CREATION_FAILED = "Window creation failed";
constexpr const char* TEXT_ERROR_CAPTION = "Error!";
constexpr const char* WINDOW_CLASS_NAME = "Veltrane Bootstrapper";
// The controller's tick period: the window repaints at most this often, and only what changed.
constexpr uint32_t TICK_PERIOD_MS = 15;

class Win32App : public GuiController {
public:
    using WindowMaker = std::function<std::unique_ptr<platform::window::AppWindow>(
        const platform::window::WindowSpec&, platform::window::OpenResult&)>;
    using FolderDialog = std::function<platform::window::FolderChoice(
        const std::string& title, const std::string& okLabel, const std::string& start, std::string& chosen)>;
    using MessageBoxFunction = std::function<void(const std::string& caption, const std::string& text)>;

    // Empty makers take the display's window, the desktop's folder dialog and our message box.
    Win32App(GuiServices services, WindowMaker makeWindow = {}, FolderDialog folderDialog = {},
             MessageBoxFunction messageBox = {});
    ~Win32App() override;

    // Makes the window, starts the worker and runs the event loop; the exit code.
    int Run();
    // The window's part of Run: makes it hidden and placed, registers the font. False with the exit code
    // set when it cannot be made.
    bool CreateAppWindow();
    // Runs the loop until Quit; with a limit, also ends after that many ticks (tests).
    void RunLoop(int tickLimit = -1);
    void HandleEvent(const platform::window::Event& event);
    // Draws the active screen into the window's bitmap and shows it.
    void Paint();

    void FitWindowToScreen() override;
    bool ChooseFolder(std::string& path, const std::string& folderName) override;
    void UpdateBootstrapProgress() override;
    void ShowError() override;
    void Repaint() override;
    void ShowFatalMessage() override;
    void Quit() override;
    void RequestQuit() override { GuiController::RequestQuit(); }
    void DragWindow() override;
    void Minimize() override;

    int GetExitCode() const { return m_exitCode; }
    bool IsQuitReceived() const { return m_quitReceived; }
    platform::window::AppWindow* GetWindow() { return m_window.get(); }
    const std::string& GetWindowTitle() const { return m_title; }
    // The last drawn frame; null before the first paint.
    const ui::Bitmap* GetFrame() const { return m_bitmap.get(); }

private:
    std::string MakeTitle();

    int m_exitCode = 0;
    bool m_quitReceived = false;
    int m_clientWidth = 496;
    int m_clientHeight = 176;
    uint32_t m_textColor = 0xFFFFFF;
    std::string m_className = WINDOW_CLASS_NAME;
    std::string m_title;
    std::unique_ptr<platform::window::AppWindow> m_window;
    std::string m_shownErrorCode;
    uint32_t m_lastTextRefresh = 0;
    bool m_textRefreshed = false;
    bool m_trackingMouse = false;
    int m_dragAnchorX = 0;
    int m_dragAnchorY = 0;
    std::unique_ptr<ui::Bitmap> m_bitmap;
    // What the last frame showed; an unchanged screen is not drawn again.
    std::string m_paintedState;
    WindowMaker m_makeWindow;
    FolderDialog m_folderDialog;
    MessageBoxFunction m_messageBox;
};

// The state of a screen's widgets as drawn: equal texts mean equal frames.
std::string DescribeScreen(const ui::Screen& screen);

}  // namespace Bootstrapper
