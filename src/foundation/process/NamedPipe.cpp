// One named-pipe exchange: open (waiting while busy), write each message whole, read replies in pieces.
#include "foundation/process/NamedPipe.h"

#include <stdexcept>

#include "platform/error/Win32Error.h"
#include "platform/net/Pipe.h"

namespace Veltrane::NamedPipe {

// Carries one request-and-reply conversation over a local pipe on the calling thread. Transact
// takes the pipe name from the dispatcher, maps it to a socket path and connects only if a message
// is waiting. Then, for each message, it sends the whole text and hands reply pieces to OnData
// until one ends the reply, before it asks HasMessage again. The waits for a busy pipe, for room
// to write and for reply bytes run through SlicedWait, which polls the cancel flag. Failures are
// logged and answered with -1, except an unusable name, which throws after logging.
Dispatcher::~Dispatcher() = default;

namespace {

// Waits longer than this are split, so a cancel is seen between the pieces.
constexpr uint32_t kCancelSliceMilliseconds = 100;

bool Cancelled(const TransactOptions& options) {
    return options.cancel != nullptr && options.cancel->load();
}

// Runs `wait` (which takes a time-out and answers a result) in slices until it answers anything but
// `timedOut`, the whole time is spent, or the exchange is cancelled.
template <class Wait>
uint32_t SlicedWait(const TransactOptions& options, uint32_t totalMs, uint32_t timedOut, Wait&& wait) {
    // Without a cancel flag there is nothing to poll, so the wait runs in one go. kWaitForever is
    // a marker, not a length that could be counted down, so it is passed on unsplit too.
    if (options.cancel == nullptr || totalMs == platform::pipe::kWaitForever) return wait(totalMs);
    uint32_t left = totalMs;
    for (;;) {
        // A cancel is answered with the caller's own time-out code, so callers need no separate
        // path for it. The flag is tested before the first slice, so one raised beforehand means
        // `wait` is not called.
        if (Cancelled(options)) return timedOut;
        const uint32_t slice = left < kCancelSliceMilliseconds ? left : kCancelSliceMilliseconds;
        const uint32_t rc = wait(slice);
        // A total of 250 ms runs as slices of 100, 100 and 50. A slice is never longer than what
        // is left, so the unsigned subtraction cannot wrap; a total of 0 still makes one call with
        // 0.
        left -= slice;
        if (rc != timedOut || left == 0) return rc;
    }
}

}  // namespace

int32_t Transact(Dispatcher& dispatcher) {
    return Transact(dispatcher, TransactOptions());
}

int32_t Transact(Dispatcher& dispatcher, const TransactOptions& options) {
    namespace win32 = platform::win32;
    const std::string name = dispatcher.GetPipeName();
    std::string socketPath;
    const uint32_t mapped = platform::pipe::SocketPathForName(name, socketPath);
    if (mapped == win32::kInvalidName) {
        dispatcher.LogError("Unable to convert pipename (%s) to wide character string.\n", name.c_str());
        throw std::runtime_error("failed to convert char to wchar string");
    }

    platform::pipe::Connection pipe;
    if (dispatcher.HasMessage()) {
        // Starting from the mapping result lets a mapping failure other than kInvalidName skip the
        // connect and be reported as an open failure below.
        uint32_t rc = mapped;
        if (rc == win32::kSuccess) rc = platform::pipe::Connect(socketPath, 0, pipe);
        if (rc == win32::kPipeBusy) {
            if (options.beforeBusyWait) options.beforeBusyWait(options.busyWaitMilliseconds);
            // A busy wait of 0 counts as timed out at once, without a second connect; the hook
            // above has still been called.
            rc = options.busyWaitMilliseconds == 0
                     ? win32::kWaitTimeout
                     : SlicedWait(options, options.busyWaitMilliseconds, win32::kWaitTimeout,
                                  [&](uint32_t ms) { return platform::pipe::Connect(socketPath, ms, pipe); });
            if (rc == win32::kWaitTimeout) {
                dispatcher.LogError("Could not open pipe (%s): 20 second wait timed out.\n", name.c_str());
                return -1;
            }
        }
        if (rc != win32::kSuccess) {
            dispatcher.LogError("Could not open pipe (%s). Last error: %d\n", name.c_str(),
                                static_cast<int>(rc));
            return -1;
        }
    }

    // Sockets of this kind keep message boundaries from the start; what remains of switching to message mode
    // is noticing that there is no pipe when nothing was to be sent.
    if (!pipe.IsOpen()) {
        dispatcher.LogError("SetNamedPipeHandleState failed (%s). Last error: %d\n", name.c_str(),
                            static_cast<int>(win32::kInvalidHandle));
        return -1;
    }

    // One buffer serves every piece, so OnData must use or copy the bytes before it returns: the
    // next read overwrites them.
    char buffer[kReadPieceSize];
    // HasMessage was already asked before connecting, so it runs twice before the first
    // GetNextMessage and must not consume a message.
    while (dispatcher.HasMessage()) {
        std::string message;
        dispatcher.GetNextMessage(message);
        if (const uint32_t rc = SlicedWait(options, options.stallMilliseconds, win32::kTimeout,
                                           [&](uint32_t ms) {
                                               return platform::pipe::SendMessage(pipe, message.data(),
                                                                                  message.size(), ms);
                                           });
            rc != win32::kSuccess) {
            if (rc == win32::kInsufficientBuffer) {
                dispatcher.LogError(
                    "Write to pipe (%s) failed: a message of %zu bytes is larger than the pipe carries (at "
                    "most "
                    "%zu). Last error: %d\n",
                    name.c_str(), message.size(), platform::pipe::kMaxMessageSize, static_cast<int>(rc));
                return -1;
            }
            dispatcher.LogError("Write to pipe (%s) failed. Last error: %d\n", name.c_str(),
                                static_cast<int>(rc));
            return -1;
        }
        for (;;) {
            size_t got = 0;
            const uint32_t rc =
                SlicedWait(options, options.stallMilliseconds, win32::kTimeout, [&](uint32_t ms) {
                    return platform::pipe::ReadPiece(pipe, buffer, sizeof buffer, &got, ms);
                });
            // Success marks the last piece and kMoreData an earlier one. If pieces fill the
            // buffer, a 40000-byte reply arrives as 16384 and 16384 bytes with complete false,
            // then 7232 with complete true. A failure in between returns -1 after the dispatcher
            // has already taken the earlier pieces.
            if (rc == win32::kSuccess) {
                dispatcher.OnData(buffer, static_cast<uint32_t>(got), true);
                break;
            }
            if (rc != win32::kMoreData) {
                dispatcher.LogError("Read from pipe (%s) failed. Last error: %d\n", name.c_str(),
                                    static_cast<int>(rc));
                return -1;
            }
            dispatcher.OnData(buffer, static_cast<uint32_t>(got), false);
        }
    }
    return 0;
}

}  // namespace Veltrane::NamedPipe
