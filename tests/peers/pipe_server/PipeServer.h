// Stand-in pipe server for the named-pipe tests: serves one connection at a time on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Pipe.h"

namespace pipe_standin {

// Answers one request: true with the reply to send, false to close the connection without one.
using Handler = std::function<bool(const std::string& request, std::string& reply)>;

class PipeServer {
public:
    // Listens at socketPath with the given backlog; takes connections once Start is called.
    PipeServer(const std::string& socketPath, int backlog, Handler handler)
        : path_(socketPath), handler_(std::move(handler)) {
        ok_ = listener_.Bind(path_) == 0 && listener_.Listen(backlog) == 0;
        thread_ = std::thread([this] { Run(); });
    }

    ~PipeServer() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            stopping_ = true;
            started_ = true;
        }
        wake_.notify_all();
        // A connection of our own wakes the accept; the loop then sees the stop flag.
        platform::pipe::Connection waker;
        platform::pipe::Connect(path_, 10000, waker);
        thread_.join();
    }

    bool ok() const { return ok_; }

    void Start() {
        {
            std::lock_guard<std::mutex> lock(lock_);
            started_ = true;
        }
        wake_.notify_all();
    }

    // The requests received so far, in order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(lock_);
        return requests_;
    }

    // Waits until `count` connections have been served to their end.
    bool WaitForConnectionsDone(int count) {
        std::unique_lock<std::mutex> lock(lock_);
        return done_.wait_for(lock, std::chrono::seconds(30), [&] { return connectionsDone_ >= count; });
    }

private:
    void Run() {
        {
            std::unique_lock<std::mutex> lock(lock_);
            wake_.wait(lock, [this] { return started_; });
        }
        while (ok_) {
            platform::pipe::Connection connection;
            if (listener_.Accept(30000, connection) != 0) break;
            {
                std::lock_guard<std::mutex> lock(lock_);
                if (stopping_) break;
            }
            Serve(connection);
            {
                std::lock_guard<std::mutex> lock(lock_);
                ++connectionsDone_;
            }
            done_.notify_all();
        }
    }

    void Serve(platform::pipe::Connection& connection) {
        for (;;) {
            std::string request;
            if (platform::pipe::ReceiveMessage(connection, request, 30000) != 0) return;
            {
                std::lock_guard<std::mutex> lock(lock_);
                requests_.push_back(request);
            }
            std::string reply;
            if (!handler_(request, reply)) return;
            if (platform::pipe::SendMessage(connection, reply.data(), reply.size(), 30000) != 0) return;
        }
    }

    std::string path_;
    Handler handler_;
    platform::pipe::Listener listener_;
    bool ok_ = false;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    bool started_ = false;
    bool stopping_ = false;
    int connectionsDone_ = 0;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace pipe_standin
