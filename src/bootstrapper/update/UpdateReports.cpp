/*
 * Forwards the update code's reports unchanged to the analytics library, through one shared,
 * stateless sender that callers reach by reference and never own.
 */
#include "bootstrapper/update/UpdateReports.h"

#include "analytics/report/Reports.h"

namespace Bootstrapper {

namespace {

class AnalyticsReports final : public UpdateReports {
public:
    void ReportError(int32_t type, const std::string& message, const std::string& context) override {
        qma::analytics::ReportError(type, message, context);
    }
    void ReportErrorCode(int32_t code, const std::string& context) override {
        qma::analytics::ReportErrorCode(code, context);
    }
    void ReportInstall(const std::string& step, int32_t retailBuild, int32_t betaBuild) override {
        qma::analytics::ReportInstall(step, retailBuild, betaBuild);
    }
};

}  // namespace

UpdateReports& AnalyticsUpdateReports() {
    // Built on the first call, thread-safe by the language's rules for local statics; the
    // reference holds until static destruction.
    static AnalyticsReports reports;
    return reports;
}

}  // namespace Bootstrapper
