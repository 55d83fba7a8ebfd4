// The analytics reports the worker sends.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Error type index of the worker's error reports.
constexpr int32_t ANALYTICS_ERROR_TYPE_BOOTSTRAPPER = 2;

// The analytics facade as the worker sees it.
class AnalyticsPort {
public:
    virtual ~AnalyticsPort() = default;
    virtual void ReportSelfPatch(const std::string& manifestUrl, int32_t newBuild) = 0;
    virtual void ReportError(int32_t errorType, const std::string& message, const std::string& context) = 0;
};

}  // namespace Bootstrapper
