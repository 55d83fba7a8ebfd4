// The program's own version, as the analytics reports carry it.
#pragma once

#include <cstdint>

#include "foundation/util/ProgramVersion.h"

namespace qma::analytics {

constexpr int32_t kBuildNumber = Veltrane::Version::kProgramBuild;
constexpr const char* kVersionText = Veltrane::Version::kProgramVersionText;

}  // namespace qma::analytics
