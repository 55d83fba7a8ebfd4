// Veltrane::Inode: a small number per file path, the same for every way of writing the path.
#pragma once

#include <cstdint>

namespace Veltrane::Inode {

// The number of the file the path names (1 for the first path ever seen); 0 when its full path cannot be
// formed. Spellings that differ only in separators, "." and ".." or a trailing separator share a number;
// letter case counts, since Linux names are case-sensitive.
uint32_t GetInode(const char* path);
// Forgets every path; numbers keep counting from where they were.
void Clear();
// The module's shut-down: frees both maps.
void Shutdown();

}  // namespace Veltrane::Inode
