// The analytics reports the update handler, the version query and the extractor send.
#pragma once

#include <cstdint>
#include <string>

namespace Bootstrapper {

// Error type index of these reports.
constexpr int32_t UPDATE_REPORT_ERROR_TYPE = 2;

class UpdateReports {
public:
    virtual ~UpdateReports() = default;
    virtual void ReportError(int32_t type, const std::string& message, const std::string& context) = 0;
    virtual void ReportErrorCode(int32_t code, const std::string& context) = 0;
    virtual void ReportInstall(const std::string& step, int32_t retailBuild, int32_t betaBuild) = 0;
};

// Sends through the analytics library.
UpdateReports& AnalyticsUpdateReports();

}  // namespace Bootstrapper
