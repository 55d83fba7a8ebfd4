// The exceptions of the setup program and their log form.
#include "bootstrapper/errors/BootstrapperException.h"

#include <utility>

#include "bootstrapper/errors/ErrorCodes.h"

namespace Bootstrapper {

// Every constructor here ends in the four-argument one, which stores code, detail, parameters and
// native flag. A setup error has detail 0; an agent error has the fixed code 1000 and keeps the
// agent's number in the detail, where GetAgentCode finds it.
BootstrapperException::BootstrapperException(int32_t code, ErrorParameters parameters)
    : BootstrapperException(code, 0, std::move(parameters), false) {}

BootstrapperException::BootstrapperException(int32_t code, int32_t detail, ErrorParameters parameters,
                                             bool native)
    : m_code(code), m_detail(detail), m_parameters(std::move(parameters)), m_native(native) {}

AgentException::AgentException(int32_t agentCode, ErrorParameters parameters)
    : BootstrapperException(ERROR_CODE_AGENT, agentCode, std::move(parameters), false) {}

NativeException::NativeException(int32_t code, ErrorParameters parameters)
    : BootstrapperException(code, 0, std::move(parameters), true) {}

BootstrapperException MakeUnexpectedException(const std::exception& exception) {
    // A foreign exception type may return null from what(), and a std::string must not be built
    // from null, so null becomes an empty message.
    const char* text = exception.what();
    return BootstrapperException(ERROR_UNEXPECTED, {{"message", text ? text : ""}});
}

}  // namespace Bootstrapper
