// Fills the printf-style templates of the string table with ready-made texts.
#pragma once

#include <string>
#include <vector>

namespace Bootstrapper {

// Each "%s" or "%d" takes the next argument in turn (nothing once they run out); "%%" is one "%". Any other
// sequence is kept as written.
std::string FillFormat(const std::string& format, const std::vector<std::string>& arguments);

}  // namespace Bootstrapper
