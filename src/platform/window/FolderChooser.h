// The folder chooser: the desktop's dialog program (zenity, then kdialog), started without a shell.
#pragma once

#include <string>

namespace platform::window {

enum class FolderChoice {
    Chosen,
    Cancelled,    // the user closed the dialog
    Unavailable,  // neither program is installed, or it could not run
};

// Asks the user for a folder, starting at `startFolder`; `chosen` gets the answer without a trailing newline.
FolderChoice ChooseFolder(const std::string& title, const std::string& okLabel,
                          const std::string& startFolder, std::string& chosen);

}  // namespace platform::window
