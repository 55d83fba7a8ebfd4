// Test helper: starts the stand-in patch service on 127.0.0.1, reads its port and public key, stops it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class PatchServicePeer {
public:
    // Arguments as on the service's command line ("--setup", path, "--fault", "slow", ...).
    explicit PatchServicePeer(const std::vector<std::string>& arguments) {
        const char* bin = std::getenv("VELTRANE_TEST_BINARY_DIR");
        if (!bin) throw std::runtime_error("VELTRANE_TEST_BINARY_DIR is not set");
        std::vector<std::string> words = {"python3",
                                          std::string(bin) + "/tests/peers/patch_service/patch_service.py"};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const int rc = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            ::close(fds[0]);
            throw std::runtime_error("cannot start the stand-in patch service");
        }
        m_out = ::fdopen(fds[0], "r");
        char line[512];
        while (m_out && std::fgets(line, sizeof line, m_out)) {
            std::string text(line);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
            if (text.rfind("PORT ", 0) == 0) m_port = std::stoi(text.substr(5));
            if (text.rfind("KEY ", 0) == 0) m_key = text.substr(4);
            if (text == "READY") break;
        }
        if (m_port == 0) {
            Stop();
            throw std::runtime_error("the stand-in patch service did not start");
        }
    }
    ~PatchServicePeer() { Stop(); }
    PatchServicePeer(const PatchServicePeer&) = delete;
    PatchServicePeer& operator=(const PatchServicePeer&) = delete;

    int port() const { return m_port; }
    // Base64 of the service's Ed25519 public key.
    const std::string& key() const { return m_key; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    std::string PatchUrl() const { return Url("/patch"); }

private:
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
        if (m_out) {
            std::fclose(m_out);
            m_out = nullptr;
        }
    }

    pid_t m_pid = -1;
    FILE* m_out = nullptr;
    int m_port = 0;
    std::string m_key;
};

}  // namespace testing_support
