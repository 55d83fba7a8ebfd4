// The run's session: the context handed with every analytics event.
#pragma once

#include <cstdint>
#include <string>

namespace qma::analytics {

struct SessionRecord {
    bool inGameRoom = false;
    uint64_t sessionId = UINT64_MAX;  // all ones until set
    std::string version;
    std::string locale;
    std::string region;
};

// The custom variables of an event (name, text); no sink of this program passes them on.
struct CustomVariables {
    std::string name;
    std::string value;
};

}  // namespace qma::analytics
