// Stand-in pipe server run as another user: binds while still root, becomes that user, listens, reports.
//   pipe_server <socket> <control-socket> <uid> <gid>
// It tells the control socket "ready" once listening, then "received <bytes>" after serving one client.
#include <cstdlib>
#include <string>

#include "platform/net/Pipe.h"
#include "platform/process/Proc.h"

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    platform::pipe::Connection control;
    if (platform::pipe::Connect(argv[2], 10000, control) != 0) return 3;
    platform::pipe::Listener listener;
    if (listener.Bind(argv[1]) != 0) return 4;
    // The identity a client sees is the one in force when listening starts.
    const auto uid = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto gid = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    if (!platform::proc::DropToUser(uid, gid)) return 5;
    if (listener.Listen(0) != 0) return 6;
    const std::string ready = "ready";
    if (platform::pipe::SendMessage(control, ready.data(), ready.size(), 10000) != 0) return 7;

    size_t received = 0;
    platform::pipe::Connection client;
    if (listener.Accept(10000, client) == 0) {
        std::string request;
        while (platform::pipe::ReceiveMessage(client, request, 10000) == 0) {
            received += request.size();
            const std::string reply = "gotcha";
            (void)platform::pipe::SendMessage(client, reply.data(), reply.size(), 10000);
        }
    }
    const std::string report = "received " + std::to_string(received);
    (void)platform::pipe::SendMessage(control, report.data(), report.size(), 10000);
    // Listener removal fails as the other user in a root folder; the test's folder goes away anyway.
    return 0;
}
