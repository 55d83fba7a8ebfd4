// Named pipes as Unix SOCK_SEQPACKET sockets in the user's runtime folder: message-mode client and server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::pipe {

// Room in a socket address for the path, terminator excluded.
constexpr size_t kMaxSocketPath = 107;
// A pipe name is at most this many UTF-16 code units, as on the system whose names we keep.
constexpr size_t kMaxPipeNameUnits = 259;
// Time-out value that waits for ever.
constexpr uint32_t kWaitForever = 0xFFFFFFFFu;

// The folder that holds the sockets: $XDG_RUNTIME_DIR, else /run/user/<uid>, else a private folder under
// /tmp; each used only when it belongs to us and nobody else may enter it. Empty when none qualifies.
std::string RuntimeRoot();
// Points RuntimeRoot at another folder (tests); null restores the lookup.
void SetRootForTesting(const char* path);

// The socket path of a pipe name ("\\.\pipe\..." or any other text), the same for every process of the
// user: the name's tail made readable, then a hash of the whole name (compared without regard to ASCII case
// or separator kind, as pipe names are), within kMaxSocketPath. 0, 123 when the name is empty, not UTF-8
// or too long, 3 when there is no runtime folder or it leaves no room.
[[nodiscard]] uint32_t SocketPathForName(const std::string& pipeName, std::string& socketPath);

// One connected socket; closes itself.
class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    [[nodiscard]] bool IsOpen() const { return m_fd >= 0; }
    void Close();

    // Platform use only.
    explicit Connection(int fd) : m_fd(fd) {}
    int Descriptor() const { return m_fd; }

private:
    int m_fd = -1;
};

// Connects to the server at socketPath. With waitMs 0 a server without a free slot answers 231 (busy) at
// once; otherwise we wait up to waitMs for a slot (258 when none came). 2 when no server listens there.
// The server must run as root or as our own user (5 otherwise, and the connection is dropped before anything
// is sent).
[[nodiscard]] uint32_t Connect(const std::string& socketPath, uint32_t waitMs, Connection& out);

// The largest message a socket of this kind carries: one message goes to the peer as one kernel buffer,
// which the system does not make larger than 4 MiB. A peer reads each request and reply as one message, so
// a longer one cannot be split.
constexpr size_t kMaxMessageSize = 4u << 20;

// Writes one message whole. timeoutMs bounds the wait for room (1460 after it). A message the socket
// cannot take as one (above kMaxMessageSize, or above what this system allows) fails with 122 and
// nothing of it is sent.
[[nodiscard]] uint32_t SendMessage(Connection& connection, const void* data, size_t size, uint32_t timeoutMs);

// Reads the next piece of the incoming message, at most capacity bytes: 0 when this piece ends the message,
// 234 when more of it is pending, 109 when the peer has closed, 1460 when nothing came within timeoutMs.
[[nodiscard]] uint32_t ReadPiece(Connection& connection, void* buffer, size_t capacity, size_t* bytesRead,
                                 uint32_t timeoutMs);

// Reads one whole message (servers).
[[nodiscard]] uint32_t ReceiveMessage(Connection& connection, std::string& message, uint32_t timeoutMs);

// The effective user id of the process at the other end.
[[nodiscard]] uint32_t PeerUserId(const Connection& connection, uint32_t* uid);

// The server side of a pipe, for stand-ins of the peers that serve one.
class Listener {
public:
    Listener() = default;
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Creates the socket at socketPath (replacing a stale socket), readable and writable by its owner only.
    [[nodiscard]] uint32_t Bind(const std::string& socketPath);
    // Starts taking connections; at most backlog + 1 wait unaccepted, the ones after are told "busy".
    [[nodiscard]] uint32_t Listen(int backlog);
    // Takes the next connection; 1460 when none came within timeoutMs.
    [[nodiscard]] uint32_t Accept(uint32_t timeoutMs, Connection& out);
    // Stops listening and removes the socket file.
    void Close();

private:
    int m_fd = -1;
    std::string m_path;
};

}  // namespace platform::pipe
