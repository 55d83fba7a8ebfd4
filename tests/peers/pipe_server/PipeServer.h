// Stand-in pipe server for the named-pipe tests: serves one connection at a time on its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/Pipe.h"

namespace pipe_standin {

// Answers one request: true with the reply to send, false to close the connection without one.
using Handler = std::function<bool(const std::string& request, std::string& reply)>;

class PipeServer {
public:
    // Listens at socketPath with the given backlog; takes connections once Start is called.
    PipeServer(const std::string& socketPath, int backlog, Handler handler)
        : m_path(socketPath), m_handler(std::move(handler)) {
        m_ok = m_listener.Bind(m_path) == 0 && m_listener.Listen(backlog) == 0;
        m_thread = std::thread([this] { Run(); });
    }

    ~PipeServer() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stopping = true;
            m_started = true;
        }
        m_wake.notify_all();
        // A connection of our own wakes the accept; the loop then sees the stop flag.
        platform::pipe::Connection waker;
        (void)platform::pipe::Connect(m_path, 10000, waker);
        m_thread.join();
    }

    bool ok() const { return m_ok; }

    void Start() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_started = true;
        }
        m_wake.notify_all();
    }

    // The requests received so far, in order.
    std::vector<std::string> requests() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

    // Waits until `count` connections have been served to their end.
    bool WaitForConnectionsDone(int count) {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_done.wait_for(lock, std::chrono::seconds(30), [&] { return m_connectionsDone >= count; });
    }

private:
    void Run() {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_wake.wait(lock, [this] { return m_started; });
        }
        while (m_ok) {
            platform::pipe::Connection connection;
            if (m_listener.Accept(30000, connection) != 0) break;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                if (m_stopping) break;
            }
            Serve(connection);
            {
                std::lock_guard<std::mutex> lock(m_lock);
                ++m_connectionsDone;
            }
            m_done.notify_all();
        }
    }

    void Serve(platform::pipe::Connection& connection) {
        for (;;) {
            std::string request;
            if (platform::pipe::ReceiveMessage(connection, request, 30000) != 0) return;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                m_requests.push_back(request);
            }
            std::string reply;
            if (!m_handler(request, reply)) return;
            if (platform::pipe::SendMessage(connection, reply.data(), reply.size(), 30000) != 0) return;
        }
    }

    std::string m_path;
    Handler m_handler;
    platform::pipe::Listener m_listener;
    bool m_ok = false;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    bool m_started = false;
    bool m_stopping = false;
    int m_connectionsDone = 0;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace pipe_standin
