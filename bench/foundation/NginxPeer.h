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

// Runs one nginx process for the lifetime of the object. The constructor prepares the folder,
// picks a port, writes the configuration, forks the server and returns only once a connection to
// the port succeeds, so callers can request files straight away. AddFile writes below the folder
// that the configuration names as root, so a file added as "a.bin" is reached through
// Url("/a.bin"). The destructor ends the process before it deletes the folder.
class NginxPeer {
public:
    NginxPeer() {
        std::random_device rd;
        // The random suffix keeps runs that share the temporary directory apart.
        m_dir = std::filesystem::temp_directory_path() / ("veltrane-nginx-" + std::to_string(rd()));
        std::filesystem::create_directories(m_dir / "www");
        std::filesystem::create_directories(m_dir / "temp");
        m_port = FreePort();
        const std::string d = m_dir.string();
        // With daemon and master_process off, nginx stays in the forked process, so m_pid is the
        // server itself and signals and waitpid reach it. The temporary stream closes at the end
        // of this statement, so the configuration is on file before the fork.
        std::ofstream(m_dir / "nginx.conf")
            << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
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
            << "  server {\n    listen 127.0.0.1:" << m_port << ";\n"
            << "    root " << d << "/www;\n  }\n}\n";
        const std::string conf = (m_dir / "nginx.conf").string();
        const std::string errors = (m_dir / "error.log").string();
        m_pid = ::fork();
        // execl returns only when it fails; _exit then ends the child without running the exit
        // handlers inherited from the benchmark.
        if (m_pid == 0) {
            ::execl("/usr/sbin/nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-e", errors.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (m_pid < 0) throw std::runtime_error("cannot start nginx");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!Listening()) {
            int status = 0;
            // WNOHANG makes waitpid return 0 while the child runs, so the loop keeps polling; the
            // child's pid comes back once it has ended.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                throw std::runtime_error("nginx ended at once (is nginx-light installed?)");
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("nginx did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~NginxPeer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            // Waiting reaps the child and ensures it has stopped using the folder before that is
            // removed.
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        // The error_code overload reports failure without throwing, which matters in a destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    NginxPeer(const NginxPeer&) = delete;
    NginxPeer& operator=(const NginxPeer&) = delete;

    // A file of `size` bytes: the given repeating pattern, or a sparse file of zeros when none.
    void AddFile(const std::string& name, int64_t size, bool sparse) {
        const auto path = m_dir / "www" / name;
        if (sparse) {
            std::ofstream(path).close();
            // Growing the empty file sets its length without writing data; the added range reads
            // as zeros.
            std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
            return;
        }
        std::ofstream out(path, std::ios::binary);
        std::string block(1 << 16, '\0');
        for (int64_t done = 0; done < size;) {
            // Each byte depends on its offset in the file, not in the block, so the pattern runs
            // on across blocks: offset 36 gives 252 % 251 = 1.
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((done + static_cast<int64_t>(i)) * 7 % 251);
            // The last write is cut to what remains: 100000 bytes go out as 65536 and then 34464.
            const auto n = static_cast<std::streamsize>(std::min<int64_t>(size - done, 1 << 16));
            out.write(block.data(), n);
            done += n;
        }
    }

    std::string Www() const { return (m_dir / "www").string(); }
    // The path must begin with a slash, since it directly follows the port.
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    static int FreePort() {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = 0;
        // sin_port is still 0 here, so the kernel picks an unused port and getsockname reads it
        // back.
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
        address.sin_port = htons(static_cast<uint16_t>(m_port));
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
    }

    std::filesystem::path m_dir;
    int m_port = 0;
    // Above zero only while there is a child to stop.
    pid_t m_pid = -1;
};

}  // namespace bench_support
