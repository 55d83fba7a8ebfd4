// The worker's exception policy: the free-space test, the exception limit, conversion and routing.
#include <functional>

#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/errors/ErrorCodes.h"
#include "bootstrapper/worker/Bootstrap.h"
#include "bootstrapper/worker/ExceptionPolicy.h"
#include "foundation/log/Log.h"

namespace Bootstrapper {

// The steps run in a fixed order: free space, exception count, conversion, routing. Each of them
// may throw to end the handling, so a normal return means that the next state has been set.
void Bootstrap::HandleException(const BootstrapperException& exception) {
    qmch::log::LogSource& log = qmch::log::GetMainSource();
    QMCH_LOG(log, qmch::log::LEVEL_ERROR)
        << "Handling exception in state " << GetStateName(GetCurrentState()) << ": " << exception;

    // A volume whose free space cannot be read is not taken for a full one.
    const std::optional<uint64_t> freeBytes =
        m_services.environment->GetFreeSpace(m_locator->GetBaseFolder());
    if (!freeBytes) {
        QMCH_LOG(log, qmch::log::LEVEL_WARNING)
            << "Could not read the free space of the base folder's volume: " << m_locator->GetBaseFolder();
    } else if (*freeBytes < POLICY_MINIMUM_FREE_BYTES) {
        // Thrown before the count goes up, and in place of the exception given: 99,999,999 free
        // bytes end here, 100,000,000 go on.
        throw BootstrapperException(ERROR_DISK_FULL);
    }

    // The count goes up before the test, so the first nine exceptions pass as 1 to 9 and the tenth
    // meets 10 >= 10. That one is thrown as it came, unconverted.
    if (++m_progress.exceptionCount >= POLICY_EXCEPTION_LIMIT) {
        m_analytics->ReportError(ANALYTICS_ERROR_TYPE_BOOTSTRAPPER, "Exceeded maximum exception count",
                                 FormatBootstrapperErrorCode(exception.GetCode()));
        throw exception;
    }

    ConversionResult conversion = ConvertException(exception, !m_launchManager->IsSetupMode());
    if (conversion.kind == CONVERSION_FATAL) throw conversion.exception;
    if (conversion.kind == CONVERSION_CONVERTED && conversion.exception.GetCode() != exception.GetCode()) {
        QMCH_LOG(log, qmch::log::LEVEL_WARNING) << "Exception converted to: " << conversion.exception;
    }

    const std::function<bool()> secondaryLogon = [this] {
        return m_services.security->IsSecondaryLogonAvailableForLaunch();
    };
    // `m_progress` goes in by reference, so flags that routing sets stay set for later exceptions.
    RouteResult route = RouteException(conversion.exception, GetCurrentState(), m_progress, secondaryLogon);
    if (route.fatal) throw *route.fatal;
    if (route.resetAgentRecord) m_agentDriver->ResetAgentRecord();
    SetNextState(route.nextState);
}

}  // namespace Bootstrapper
