// The part of the agent's install form that the install form screen shows.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

struct InstallFormInfo {
    std::string gameDir;  // the folder the agent proposes
    std::string shownDir;
    std::string dirName;  // appended to a folder the user picks
    int64_t requiredSpace = 0;
    int32_t errorCode = 0;  // 0 or an agent code of the 800 range: the notice to show
};

}  // namespace Bootstrapper
