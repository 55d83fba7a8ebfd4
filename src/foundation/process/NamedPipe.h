// Message exchange with a local named-pipe server: each request written whole, replies handed on in pieces.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace Veltrane::NamedPipe {

// Size of the reply buffer: replies longer than this arrive in several OnData calls.
constexpr uint32_t kReadPieceSize = 16384;
// How long a busy pipe is waited for before the open gives up.
constexpr uint32_t kBusyWaitMilliseconds = 20000;
// How long a write may wait for room or a read for the peer's next bytes before the exchange fails.
constexpr uint32_t kStallMilliseconds = 60000;

// The caller's side of one exchange: names the pipe, supplies the messages and takes the replies.
class Dispatcher {
public:
    virtual ~Dispatcher();
    // A piece of the reply; complete is true on the piece that ends the reply message.
    virtual void OnData(const char* chunk, uint32_t length, bool complete) = 0;
    // The next message to write, whole.
    virtual void GetNextMessage(std::string& message) = 0;
    // True while the exchange goes on.
    [[nodiscard]] virtual bool HasMessage() = 0;
    // The pipe's full name in UTF-8.
    virtual std::string GetPipeName() = 0;
    // Receives the client's failure texts.
    virtual void LogError(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};

// Time limits of an exchange; tests shorten them and watch the busy wait begin.
struct TransactOptions {
    uint32_t busyWaitMilliseconds = kBusyWaitMilliseconds;
    uint32_t stallMilliseconds = kStallMilliseconds;
    // Called with the wait's length just before a busy pipe is waited for.
    std::function<void(uint32_t)> beforeBusyWait;
    // When set and raised, the exchange gives up within about 100 ms, at any wait, and fails.
    const std::atomic<bool>* cancel = nullptr;
};

// Runs one exchange on the calling thread: 0 when it ended normally, -1 on failure (reported through
// LogError). Throws std::runtime_error when the pipe name cannot be used at all.
int32_t Transact(Dispatcher& dispatcher);
int32_t Transact(Dispatcher& dispatcher, const TransactOptions& options);

}  // namespace Veltrane::NamedPipe
