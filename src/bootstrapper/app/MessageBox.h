// The error message box: a small window of our own with the text and an OK button; standard error always
// gets a copy, and is all there is without a display.
#pragma once

#include <string>

namespace Bootstrapper {

// Blocks until the user closes the box. `caption` is the box's title.
void ShowMessageBox(const std::string& caption, const std::string& text);

}  // namespace Bootstrapper
