// The failure to reach the agent, carrying the agent executable's path.
#pragma once

#include <stdexcept>
#include <string>

namespace Agent {

// Thrown when the agent cannot be reached; the message driver turns it into an error event.
class AgentLaunchException : public std::exception {
public:
    explicit AgentLaunchException(std::string agentPath) : m_agentPath(std::move(agentPath)) {}
    const char* what() const noexcept override { return "the update agent cannot be reached"; }
    const std::string& GetAgentPath() const { return m_agentPath; }

private:
    std::string m_agentPath;
};

}  // namespace Agent
