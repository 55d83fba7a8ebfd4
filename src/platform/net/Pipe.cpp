// Message-mode pipes over AF_UNIX SOCK_SEQPACKET, with the peer's identity checked before any byte goes out.
#include "platform/net/Pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "platform/error/Win32Error.h"

namespace platform::pipe {
namespace {

using Clock = std::chrono::steady_clock;

// Guards the override alone; RuntimeRoot copies it under the lock and lets go before it touches
// the file system.
std::mutex g_rootLock;
std::optional<std::string> g_rootOverride;

// A folder that only we can enter: ours, a real folder (not a link), no rights for group or others.
bool IsPrivateFolder(const std::string& path) {
    // lstat keeps a link from passing on the strength of its target. Mode 0700 passes, 0750 does
    // not.
    struct stat st;
    return !path.empty() && path[0] == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == ::geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

// Strict UTF-8; counts the UTF-16 code units the text would take.
bool Utf16Units(const std::string& text, size_t* units) {
    size_t count = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Has to come before the loop below, which reads len - 1 bytes past the first.
        if (static_cast<size_t>(end - p) < len) return false;
        for (size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Indexed by sequence length: the smallest code point that needs that many bytes. C0 80
        // decodes to 0 in two bytes, below 0x80, and is refused as overlong; ED A0 80 decodes to
        // 0xD800 and is refused as a surrogate.
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        // A zero byte inside the name is refused as well.
        if (cp == 0) return false;
        // Code points from 0x10000 up take a surrogate pair: U+1F600 counts 2, U+00E9 counts 1.
        count += cp >= 0x10000 ? 2 : 1;
        p += len;
    }
    *units = count;
    return true;
}

// 64-bit FNV-1a: xor first, then multiply, with the unsigned wrap-around as part of the algorithm.
// Server and client must get the same value for a name, so a change here moves the socket paths
// and splits programs built before and after it.
uint64_t Fnv1a64(const std::string& text) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool FillAddress(const std::string& path, struct sockaddr_un& addr) {
    // The copy below brings no terminator. The zeros from memset supply it, which requires
    // kMaxSocketPath to stay below the size of sun_path.
    if (path.empty() || path.size() > kMaxSocketPath) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

int MillisecondsLeft(Clock::time_point deadline, uint32_t timeoutMs) {
    // poll takes -1 as no time-out. A deadline already passed is clamped to 0 below, because a
    // negative number would also make poll wait forever.
    if (timeoutMs == kWaitForever) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// The far-off maximum is never subtracted from, since MillisecondsLeft returns first for
// kWaitForever. Both functions must therefore be given the same timeoutMs.
Clock::time_point DeadlineAfter(uint32_t timeoutMs) {
    return timeoutMs == kWaitForever ? Clock::time_point::max()
                                     : Clock::now() + std::chrono::milliseconds(timeoutMs);
}

// Waits until events are ready: 0, 1460 on time-out or the mapped error.
uint32_t WaitFor(int fd, short events, Clock::time_point deadline, uint32_t timeoutMs, short* revents) {
    for (;;) {
        struct pollfd p = {fd, events, 0};
        // The remaining time is worked out anew in each round, so interrupting signals do not
        // stretch the wait. With nothing left poll still looks once, and an fd that is ready
        // counts as success.
        const int rc = ::poll(&p, 1, MillisecondsLeft(deadline, timeoutMs));
        if (rc < 0) {
            if (errno == EINTR) continue;
            return LastWin32Error();
        }
        if (rc == 0) return win32::kTimeout;
        // Hang-ups and errors are reported here even when not asked for, so success means that
        // something happened, not that the next call will work.
        if (revents) *revents = p.revents;
        return win32::kSuccess;
    }
}

// Peeked reads move through a message when the socket keeps a peek offset.
bool EnablePeekOffset(int fd) {
    // An offset of 0 switches the feature on; by default each peek starts at the head of the
    // message. ReadPiece relies on this, or the pieces of a long message would all repeat its
    // beginning.
    int zero = 0;
    return ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &zero, sizeof zero) == 0;
}

uint32_t ConnectErrorToWin32(int err) {
    switch (err) {
        // For a Unix socket this means that the listener's backlog is full.
        case EAGAIN:
            return win32::kPipeBusy;
        case ENOENT:
        case ECONNREFUSED:
            return win32::kFileNotFound;  // nobody serves that name
        default:
            return Win32FromErrno(err);
    }
}

// Asks the kernel who is at the other end; for a client that is the user recorded when the server
// called listen. Our own user and root pass, and a failed query counts as a refusal.
uint32_t CheckPeer(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) {
        return win32::kAccessDenied;
    }
    return cred.uid == ::geteuid() || cred.uid == 0 ? win32::kSuccess : win32::kAccessDenied;
}

}  // namespace

// Takes the first that holds: the override, XDG_RUNTIME_DIR, /run/user/<uid>, then a folder under
// /tmp. The last two depend on the effective user, so processes of different users get different
// roots. An empty string means that no private folder was found.
std::string RuntimeRoot() {
    {
        std::lock_guard<std::mutex> lock(g_rootLock);
        if (g_rootOverride) return *g_rootOverride;
    }
    const uid_t uid = ::geteuid();
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && IsPrivateFolder(xdg)) return xdg;
    const std::string run = "/run/user/" + std::to_string(uid);
    if (IsPrivateFolder(run)) return run;
    // A fixed name in a shared folder: another user may have made it first, so it must prove to be ours.
    const std::string tmp = "/tmp/veltrane-" + std::to_string(uid);
    // EEXIST is expected from the second run on. The check below then decides: a folder found with
    // mode 0755 is turned down.
    if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) return std::string();
    return IsPrivateFolder(tmp) ? tmp : std::string();
}

// RuntimeRoot returns the override without the private folder check; null goes back to the normal
// search.
void SetRootForTesting(const char* path) {
    std::lock_guard<std::mutex> lock(g_rootLock);
    if (path == nullptr) {
        g_rootOverride.reset();
    } else {
        g_rootOverride = path;
    }
}

// Turns a pipe name into a socket path that both ends work out alone. "\\.\pipe\Agent.exe.1120"
// gives "agent.exe.1120-", 16 hex digits and ".sock" below the root. The readable part is for
// people; the hash of the whole folded name keeps pipes apart.
uint32_t SocketPathForName(const std::string& pipeName, std::string& socketPath) {
    size_t units = 0;
    if (pipeName.empty() || !Utf16Units(pipeName, &units) || units > kMaxPipeNameUnits) {
        return win32::kInvalidName;
    }
    std::string key = pipeName;
    // Case is folded for ASCII letters only, and both slashes count as one, so "//./PIPE/x" and
    // "\\.\pipe\x" share a socket.
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c == '/') c = '\\';
    }
    std::string tail = key;
    // The prefix has 8 characters. The backslash after it stays and is dropped below as a leading
    // filler.
    if (tail.rfind("\\\\.\\pipe", 0) == 0) tail.erase(0, 8);
    std::string readable;
    for (char c : tail) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        const char mapped = plain ? c : '_';
        // Leading fillers vanish and runs shrink to one: "a  b" and "a b" both read "a_b", and
        // only the hash tells them apart.
        if (mapped == '_' && (readable.empty() || readable.back() == '_')) continue;
        readable.push_back(mapped);
    }
    const std::string root = RuntimeRoot();
    if (root.empty()) return win32::kPathNotFound;
    char hash[17];
    // 16 digits and the terminator fill the 17 bytes; the padding keeps the length fixed for the
    // sum below.
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(key)));
    const std::string suffix = std::string(hash) + ".sock";
    const size_t fixed = root.size() + 1 + suffix.size();
    if (fixed > kMaxSocketPath) return win32::kPathNotFound;
    // One character of the room goes to the dash, hence room - 1 below. With a room of 10,
    // "agent.exe.1120" keeps its last 9 characters, ".exe.1120".
    const size_t room = kMaxSocketPath - fixed;
    if (room > 1 && !readable.empty()) {
        // The end of the name tells pipes apart best ("Agent.exe.1120.pipe").
        if (readable.size() > room - 1) readable.erase(0, readable.size() - (room - 1));
        socketPath = root + "/" + readable + "-" + suffix;
    } else {
        socketPath = root + "/" + suffix;
    }
    return win32::kSuccess;
}

Connection::~Connection() {
    Close();
}

Connection::Connection(Connection&& other) noexcept : m_fd(other.m_fd) {
    // The source forgets the descriptor, so just one of the two objects closes it.
    other.m_fd = -1;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    // Without this test a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        Close();
        m_fd = other.m_fd;
        other.m_fd = -1;
    }
    return *this;
}

void Connection::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

uint32_t Connect(const std::string& socketPath, uint32_t waitMs, Connection& out) {
    out.Close();
    struct sockaddr_un addr;
    if (!FillAddress(socketPath, addr)) return win32::kFilenameExcedRange;
    const Clock::time_point deadline = DeadlineAfter(waitMs);
    for (;;) {
        // A blocking connect to a full backlog sleeps until a slot frees or the send time-out passes; a
        // non-blocking one reports the server busy at once.
        Connection conn(
            ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (waitMs == 0 ? SOCK_NONBLOCK : 0), 0));
        if (!conn.IsOpen()) return LastWin32Error();
        const int fd = conn.Descriptor();
        if (waitMs != 0) {
            const int left = MillisecondsLeft(deadline, waitMs);
            // Waiting forever gives -1 here, so 0 means that the deadline has passed.
            if (left == 0) return win32::kWaitTimeout;
            // A zero time-out means none to the kernel, which suits waiting forever. 1500 ms
            // becomes 1 s and 500000 µs.
            struct timeval tv = {0, 0};
            if (left > 0) {
                tv.tv_sec = left / 1000;
                tv.tv_usec = (left % 1000) * 1000;
            }
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return LastWin32Error();
        }
        if (::connect(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
            const int err = errno;
            // A send time-out that runs out shows up as EAGAIN too. The next round starts with a
            // new socket, and its deadline check answers kWaitTimeout when no time is left.
            if (waitMs != 0 && (err == EAGAIN || err == EINTR || err == EINPROGRESS)) continue;
            return ConnectErrorToWin32(err);
        }
        // Comes before out is filled, so a refused server never reaches the caller; conn closes
        // the socket on the way out.
        if (const uint32_t peer = CheckPeer(fd); peer != win32::kSuccess) return peer;
        // Blocking mode served only the connect. From here on the waiting is done by poll in
        // WaitFor, against a deadline.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return LastWin32Error();
        if (!EnablePeekOffset(fd)) return LastWin32Error();
        out = std::move(conn);
        return win32::kSuccess;
    }
}

uint32_t SendMessage(Connection& connection, const void* data, size_t size, uint32_t timeoutMs) {
    if (!connection.IsOpen()) return win32::kInvalidHandle;
    if (size > kMaxMessageSize) return win32::kInsufficientBuffer;
    const int fd = connection.Descriptor();
    const Clock::time_point deadline = DeadlineAfter(timeoutMs);
    // Allows one attempt at a larger buffer. A second EMSGSIZE then ends in kInsufficientBuffer
    // instead of an endless loop.
    bool grown = false;
    for (;;) {
        // MSG_NOSIGNAL turns the SIGPIPE of a vanished peer into an error code. A packet is queued
        // whole or not at all, so a retry never sends part of it twice.
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) return static_cast<size_t>(sent) == size ? win32::kSuccess : win32::kWriteFault;
        const int err = errno;
        if (err == EINTR) continue;
        if (err == EMSGSIZE && !grown) {
            // A message must fit the send buffer whole; make room for this one if the system allows.
            grown = true;
            // The kernel doubles the value it is given, and half of INT32_MAX leaves room for
            // that.
            const int want = static_cast<int>(std::min<size_t>(size + 4096, INT32_MAX / 2));
            // The forced form may pass the system limit but needs a privilege; the plain one is
            // capped at the limit. Neither result decides anything, the repeated send does.
            if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want) != 0) {
                ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
            }
            continue;
        }
        if (err == EAGAIN) {
            if (const uint32_t rc = WaitFor(fd, POLLOUT, deadline, timeoutMs, nullptr);
                rc != win32::kSuccess) {
                return rc;
            }
            continue;
        }
        if (err == ECONNRESET || err == ENOTCONN) return win32::kBrokenPipe;
        // Larger than the send buffer the system lets us have, or than one kernel buffer can be.
        if (err == EMSGSIZE || err == ENOBUFS) return win32::kInsufficientBuffer;
        return Win32FromErrno(err);
    }
}

// Copies the next part of the current message and removes the message only once its end is
// reached. A message of 40000 bytes read with a capacity of 16384 makes recv answer 40000, 23616
// and 7232: two calls return kMoreData with 16384 bytes each, the third returns kSuccess with
// 7232.
uint32_t ReadPiece(Connection& connection, void* buffer, size_t capacity, size_t* bytesRead,
                   uint32_t timeoutMs) {
    if (bytesRead) *bytesRead = 0;
    if (!connection.IsOpen()) return win32::kInvalidHandle;
    if (buffer == nullptr || capacity == 0) return win32::kInvalidParameter;
    const int fd = connection.Descriptor();
    const Clock::time_point deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        short revents = 0;
        if (const uint32_t rc = WaitFor(fd, POLLIN | POLLRDHUP, deadline, timeoutMs, &revents);
            rc != win32::kSuccess) {
            return rc;
        }
        // Peek with the offset: each call yields the next part of the same message, and MSG_TRUNC tells how
        // much of it is left from here.
        const ssize_t left = ::recv(fd, buffer, capacity, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (left < 0) {
            // EAGAIN after a successful poll leads back to waiting under the same deadline.
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == ECONNRESET) return win32::kBrokenPipe;
            return LastWin32Error();
        }
        // Zero bytes is the end of the stream once the peer has gone; otherwise an empty message.
        if (left == 0 && (revents & (POLLHUP | POLLRDHUP)) != 0) return win32::kBrokenPipe;
        // A rest that just fits counts as the end, so exactly 16384 bytes take one call and no
        // empty piece follows.
        if (static_cast<size_t>(left) > capacity) {
            if (bytesRead) *bytesRead = capacity;
            return win32::kMoreData;
        }
        if (bytesRead) *bytesRead = static_cast<size_t>(left);
        // Drop the message from the queue; this also brings the peek offset back to 0.
        while (::recv(fd, nullptr, 0, MSG_TRUNC | MSG_DONTWAIT) < 0 && errno == EINTR) {
        }
        return win32::kSuccess;
    }
}

// Collects pieces until ReadPiece reports the end of the message. An empty message gives success
// with an empty string. On an error the pieces gathered so far stay in message, so its content
// counts only on success.
uint32_t ReceiveMessage(Connection& connection, std::string& message, uint32_t timeoutMs) {
    message.clear();
    char piece[16384];
    for (;;) {
        size_t got = 0;
        const uint32_t rc = ReadPiece(connection, piece, sizeof piece, &got, timeoutMs);
        if (rc != win32::kSuccess && rc != win32::kMoreData) return rc;
        message.append(piece, got);
        if (rc == win32::kSuccess) return rc;
    }
}

// On an accepted connection this is the client's user as the kernel recorded it at connect, not a
// claim sent by the client.
uint32_t PeerUserId(const Connection& connection, uint32_t* uid) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (!connection.IsOpen()) return win32::kInvalidHandle;
    if (::getsockopt(connection.Descriptor(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return LastWin32Error();
    if (uid) *uid = cred.uid;
    return win32::kSuccess;
}

Listener::~Listener() {
    Close();
}

uint32_t Listener::Bind(const std::string& socketPath) {
    Close();
    struct sockaddr_un addr;
    if (!FillAddress(socketPath, addr)) return win32::kFilenameExcedRange;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return LastWin32Error();
    struct stat st;
    // bind fails when the name exists, so a socket file left there is removed first. Any other
    // kind of file stays, and bind reports it.
    if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(socketPath.c_str());
    // The socket file takes the socket's own mode: narrow it first so others never reach it, not even for a
    // moment.
    if (::fchmod(fd, 0600) != 0 ||
        ::bind(fd, reinterpret_cast<const struct sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        ::close(fd);
        return Win32FromErrnoForPath(err, socketPath.c_str());
    }
    // Set only after bind has succeeded, so Close never unlinks a path that this object did not
    // bind.
    m_fd = fd;
    m_path = socketPath;
    return win32::kSuccess;
}

// Comes between Bind and Accept. Until then a client is refused, which ConnectErrorToWin32 reports
// as kFileNotFound. A negative backlog counts as 0.
uint32_t Listener::Listen(int backlog) {
    if (m_fd < 0) return win32::kInvalidHandle;
    return ::listen(m_fd, std::max(0, backlog)) == 0 ? win32::kSuccess : LastWin32Error();
}

uint32_t Listener::Accept(uint32_t timeoutMs, Connection& out) {
    out.Close();
    if (m_fd < 0) return win32::kInvalidHandle;
    const Clock::time_point deadline = DeadlineAfter(timeoutMs);
    for (;;) {
        // Accepting before waiting lets a time-out of 0 still pick up a client already in the
        // queue. Linux does not hand the listener's flags on to the new socket, so they are given
        // here.
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            Connection conn(fd);
            if (!EnablePeekOffset(fd)) return LastWin32Error();
            out = std::move(conn);
            return win32::kSuccess;
        }
        if (errno == EINTR) continue;
        // EAGAIN means an empty queue, also when another thread was quicker after the poll; the
        // wait then goes on with the time that is left.
        if (errno != EAGAIN) return LastWin32Error();
        if (const uint32_t rc = WaitFor(m_fd, POLLIN, deadline, timeoutMs, nullptr); rc != win32::kSuccess) {
            return rc;
        }
    }
}

// Drops the socket and then its name. A second call does nothing, so Bind and the destructor can
// call it in any state.
void Listener::Close() {
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
        ::unlink(m_path.c_str());
        m_path.clear();
    }
}

}  // namespace platform::pipe
