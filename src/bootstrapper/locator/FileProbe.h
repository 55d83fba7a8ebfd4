// Small file questions the locator and the locale detection ask: is it there, what does it hold.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace Bootstrapper {

bool IsExistingFile(const std::string& path);
bool IsExistingFolder(const std::string& path);
// The file's bytes when it is a regular file of at most `limit` bytes; nothing otherwise.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t limit);
// folder + "/" + name, with one separator between them.
std::string JoinFolder(const std::string& folder, const std::string& name);
// The part before the last separator ("" for a bare name); trailing separators, blanks and tabs removed.
std::string FolderOf(const std::string& path);
std::string FileNameOf(const std::string& path);
// Lists a folder's entries (name, is a folder); links are listed as what they are. False when unreadable.
bool ListFolder(const std::string& folder, const std::function<void(const std::string&, bool)>& visit);
std::string ToLowerAscii(std::string text);

}  // namespace Bootstrapper
