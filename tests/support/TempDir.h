// A fresh temporary folder per test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <random>
#include <string>

namespace testing_support {

// Draws a random name below the system's temporary path and makes that folder when the object is
// built; the destructor deletes it with its contents. It isn't copyable, since two owners would
// delete the same folder. Declare it ahead of objects that hold files open in it, so that they
// close first.
class TempDir {
public:
    TempDir() {
        std::random_device rd;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            m_path = base / ("veltrane-test-" + std::to_string(rd()) + std::to_string(rd()));
            // False means the name was already taken, so another is drawn; other failures throw.
            if (std::filesystem::create_directory(m_path)) break;
        }
    }
    ~TempDir() {
        std::error_code ec;
        // Restores the owner's rights on the top folder, without which its contents might not be
        // removable. The error code keeps the destructor from throwing.
        std::filesystem::permissions(m_path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

}  // namespace testing_support
