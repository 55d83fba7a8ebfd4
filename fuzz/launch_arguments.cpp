// Fuzzes the command line and the argument file: the input's first half is argument words (split at NUL),
// its second half an argument file's text; parsing and applying them never fails, and what is passed on
// stays consistent with the maps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bootstrapper/launch/LaunchManager.h"
#include "bootstrapper/settings/Settings.h"

namespace {

// Drives a LaunchManager through both of its inputs, words first and argument file text second,
// applying the options after each. This locator stands between the manager and the system: it
// drops the folders, locale and other paths it is told, keeps just the process path so that it can
// be read back, and names an executable under a nonexistent folder. After both rounds the
// pass-through list and map must have equal sizes, and the options must format into no more words
// than there are options.
class NullLocator : public Bootstrapper::LaunchLocator {
public:
    void SetAgentDir(const std::string&, bool) override {}
    void SetBaseDir(const std::string&, bool) override {}
    void SetSetupDir(const std::string&, bool) override {}
    void SetProcessPath(const std::string& path) override { m_processPath = path; }
    void SetLocale(const std::string&) override {}
    void SetGivenPatchUrl(const std::string&) override {}
    void SetTomePath(const std::string&) override {}
    void SetMediaDir(const std::string&) override {}
    void SetGamePath(const std::string&) override {}
    std::string GetProcessPath() const override { return m_processPath; }
    std::string GetExecutablePath() const override { return "/nonexistent/launch-fuzz/setup"; }

private:
    std::string m_processPath;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t half = size / 2;

    std::vector<std::string> words = {"setup"};
    const std::string_view argumentPart = input.substr(0, half);
    size_t begin = 0;
    // The <= lets an empty remainder still give a word: "a\0" yields "a" and "", and an empty half
    // yields one empty word. The last word sets begin to size + 1, which ends the loop.
    while (begin <= argumentPart.size()) {
        size_t end = argumentPart.find('\0', begin);
        if (end == std::string_view::npos) end = argumentPart.size();
        words.emplace_back(argumentPart.substr(begin, end - begin));
        begin = end + 1;
    }

    // One Settings object serves every run; each manager is handed a pointer to it, so it has to
    // outlive them all.
    static Bootstrapper::Settings settings(
        {[] {
             return std::string(R"({"BaseSetupName":"S","ClientProductCode":"C","ProductType":"Retail",)"
                                R"("ProductUid":"u","SetupProductCode":"P"})");
         },
         [] { return false; }});
    auto manager = std::make_shared<Bootstrapper::LaunchManager>(std::make_shared<NullLocator>(), &settings);
    manager->ParseArguments(words);
    manager->ApplyOptions();
    manager->ParseArgumentFileText(input.substr(half));
    manager->ApplyOptions();

    if (manager->GetPassThroughArguments().size() != manager->GetPassThroughOptions().size()) std::abort();
    std::vector<std::string> relaunch;
    for (const auto& [key, value] : manager->GetOptions()) {
        Bootstrapper::LaunchManager::FormatArgument(relaunch, key, value);
    }
    // FormatArgument may add a word or leave an option out, but the total must not exceed one word
    // per option.
    if (relaunch.size() > manager->GetOptions().size()) std::abort();
    manager->ClearForceUpdate();
    return 0;
}
