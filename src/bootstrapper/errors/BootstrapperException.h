// The exceptions of the setup program: setup and agent error codes with their parameters, and their log form.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <ostream>
#include <string>

namespace Bootstrapper {

// Named values put into an error's message ("filename", "directory", "message", ...), in name order.
using ErrorParameters = std::map<std::string, std::string>;

// The code that marks an exception as carrying an agent code in its detail.
constexpr int32_t ERROR_CODE_AGENT = 1000;

// A failure the worker cannot handle where it happens: a setup code ("BTS"), or ERROR_CODE_AGENT with the
// update agent's own code ("AGT") in the detail. The error screen shows its display code and message.
class BootstrapperException : public std::exception {
public:
    explicit BootstrapperException(int32_t code, ErrorParameters parameters = {});
    ~BootstrapperException() override = default;
    BootstrapperException(const BootstrapperException&) = default;
    BootstrapperException& operator=(const BootstrapperException&) = default;

    int32_t GetCode() const { return m_code; }
    int32_t GetDetail() const { return m_detail; }
    const ErrorParameters& GetParameters() const { return m_parameters; }
    bool IsNative() const { return m_native; }

    // The agent's code when this carries one, else 0; an exception with agent code 0 shows as a setup code.
    int32_t GetAgentCode() const { return m_code == ERROR_CODE_AGENT ? m_detail : 0; }

protected:
    BootstrapperException(int32_t code, int32_t detail, ErrorParameters parameters, bool native);

private:
    int32_t m_code;
    int32_t m_detail;
    ErrorParameters m_parameters;
    bool m_native;
};

// An error the update agent reported, shown under its own code in the "AGT" category.
class AgentException : public BootstrapperException {
public:
    explicit AgentException(int32_t agentCode, ErrorParameters parameters = {});
};

// A setup error that the error screen also shows in a native message box.
class NativeException : public BootstrapperException {
public:
    explicit NativeException(int32_t code, ErrorParameters parameters = {});
};

// A standard exception that is no BootstrapperException, as the error screen shows it: setup code 2000 with
// the parameter "message" = its text.
BootstrapperException MakeUnexpectedException(const std::exception& exception);

// The display code of the exception: its agent code in "AGT" when it has one, else its code in "BTS".
std::string FormatExceptionCode(const BootstrapperException& exception);

// The log form: "BootstrapperException(code=<display>, details={a=1,b=2}" or "AgentException(code=..."
// for an agent code. It ends with the closing brace of the parameters.
std::string DescribeException(const BootstrapperException& exception);
std::ostream& operator<<(std::ostream& stream, const BootstrapperException& exception);

}  // namespace Bootstrapper
