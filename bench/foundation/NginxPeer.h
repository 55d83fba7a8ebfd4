// Benchmark helper: a native HTTP server (Debian's nginx) on 127.0.0.1 with its own configuration in a
// temporary folder, serving files the benchmark puts there; started and stopped by the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace bench_support {

class NginxPeer {
public:
    NginxPeer() {
        std::random_device rd;
        dir_ = std::filesystem::temp_directory_path() / ("veltrane-nginx-" + std::to_string(rd()));
        std::filesystem::create_directories(dir_ / "www");
        std::filesystem::create_directories(dir_ / "temp");
        port_ = FreePort();
        const std::string d = dir_.string();
        std::ofstream(dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                           << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log;\n"
                                           << "events { worker_connections 256; }\n"
                                           << "http {\n  access_log off;\n  sendfile on;\n  tcp_nodelay on;\n"
                                           << "  keepalive_requests 1000000;\n  keepalive_timeout 300s;\n"
                                           << "  client_body_temp_path " << d << "/temp/body;\n"
                                           << "  proxy_temp_path " << d << "/temp/proxy;\n"
                                           << "  fastcgi_temp_path " << d << "/temp/fastcgi;\n"
                                           << "  uwsgi_temp_path " << d << "/temp/uwsgi;\n"
                                           << "  scgi_temp_path " << d << "/temp/scgi;\n"
                                           << "  default_type application/octet-stream;\n"
                                           << "  server {\n    listen 127.0.0.1:" << port_ << ";\n"
                                           << "    root " << d << "/www;\n  }\n}\n";
        const std::string conf = (dir_ / "nginx.conf").string();
        const std::string errors = (dir_ / "error.log").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-e", errors.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ < 0) throw std::runtime_error("cannot start nginx");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Listening()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx ended at once (is nginx-light installed?)");
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NginxPeer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // A file of `size` bytes: the given repeating pattern, or a sparse file of zeros when none.
    void AddFile(const std::string& name, int64_t size, bool sparse) {
        const auto path = dir_ / "www" / name;
        if (sparse) {
            std::ofstream(path).close();
            std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
            return;
        }
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 16, '\0');
        for (int64_t done = 0; done < size;) {
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((done + static_cast<int64_t>(i)) * 7 % 251);
            const auto n = static_cast<std::streamsize>(std::min<int64_t>(size - done, 1 << 16));
            out.write(block.data(), n);
            done += n;
        }
    }

    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        if (port == 0) throw std::runtime_error("no free port");
        return port;
    }
    bool Listening() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port_));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
    }

    std::filesystem::path dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace bench_support
