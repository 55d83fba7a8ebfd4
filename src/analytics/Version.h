// The program's own version, as the analytics reports carry it.
#pragma once

#include <cstdint>

namespace qma::analytics {

constexpr int32_t kBuildNumber = 2368;
constexpr const char* kVersionText = "1.11.4.2368";

}  // namespace qma::analytics
