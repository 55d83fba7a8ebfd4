// The exceptions of the setup program and their log form.
#include "bootstrapper/errors/BootstrapperException.h"

#include <utility>

#include "bootstrapper/errors/ErrorCodeRegistry.h"
#include "bootstrapper/errors/ErrorCodes.h"

namespace Bootstrapper {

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
    const char* text = exception.what();
    return BootstrapperException(ERROR_UNEXPECTED, {{"message", text ? text : ""}});
}

std::string FormatExceptionCode(const BootstrapperException& exception) {
    const int32_t agentCode = exception.GetAgentCode();
    return agentCode != 0 ? FormatAgentErrorCode(agentCode)
                          : FormatBootstrapperErrorCode(exception.GetCode());
}

std::string DescribeException(const BootstrapperException& exception) {
    std::string text = exception.GetAgentCode() != 0 ? "AgentException(code=" : "BootstrapperException(code=";
    text += FormatExceptionCode(exception);
    text += ", details={";
    bool first = true;
    for (const auto& [name, value] : exception.GetParameters()) {
        if (!first) text += ',';
        first = false;
        text += name;
        text += '=';
        text += value;
    }
    text += '}';
    return text;
}

std::ostream& operator<<(std::ostream& stream, const BootstrapperException& exception) {
    return stream << DescribeException(exception);
}

}  // namespace Bootstrapper
