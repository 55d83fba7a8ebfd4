// Stand-in update agent. Started as the client starts the real one (Agent.exe, its options as arguments),
// it serves HTTP on 127.0.0.1 (port chosen by the system, written to Agent.dat beside itself) and the two
// named pipes derived from its own path, and answers from the script "Agent.script" beside itself, read
// again at every request:
//   {"version": "...", "authorization": "...", "session": "...", "user_id": "...", "lifetime_ms": 60000,
//    "rules": [{"method": "POST", "path": "/install", "status": 201, "reply": {...} | "text": "...",
//               "repeat": 1, "times": 1, "delay_ms": 0, "drip_ms": 0, "action": "stall" | "crash" | "close",
//               "transport": "http" | "pipe"}]}
// ("repeat" repeats "text"; "drip_ms" sends an HTTP body one byte at a time with that pause.)
// Rules match in order (path "*" matches any; "transport" limits one to HTTP or the pipe; "when_exists"
// names a file that must exist, an installed product say, and "when_missing" one that must not); each is used
// "times" times (-1: always) by one process. "touch" names a file made when the rule is used: with the same
// file as "when_missing" a rule holds once over every start of the agent (a crash once, say). Without a
// rule, GET /agent is the handshake (also the agent's own update state: "state" from the script's
// "update_state", 1004 by default), POST /agent takes the feedback opt-in, DELETE /agent ends the agent,
// anything else gets 404. Every request is appended to Agent.requests as one JSON line {"transport",
// "method", "path", "body", "authorization", "pid"}; the arguments are written to Agent.args, one per line,
// and the process id of every start is appended to Agent.pid.
// Two actions play the agent's own work: "install" copies the folder "copy_from" into the request body's
// "game_dir", or, given "package_url", downloads that package and extracts it there with the program's own
// extractor (answering "fail_reply" instead when that fails, a full disk say), and "launch" starts
// "program" with the request body's "launch_arguments", each its own word, without a shell.
// "Agent.exe --install-step download URL FILE" and "--install-step extract FILE FOLDER" run one step of
// that install alone and print its seconds (for the whole-job benchmark).
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/json/ValueReaders.h"
#include "agent/message/ReplyParser.h"
#include "bootstrapper/update/Extractor.h"
#include "bootstrapper/update/UpdateReports.h"
#include "foundation/json/MemberReaders.h"
#include "foundation/json/Writer.h"
#include "platform/net/Pipe.h"
#include "platform/process/Proc.h"
#include "tessary/archive/Archive.h"

namespace {

std::string g_folder;
std::mutex g_lock;
std::string g_scriptText;
std::map<size_t, int> g_used;  // rule index -> times used
std::atomic<bool> g_quit{false};

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFileAtomically(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(temp.c_str(), path.c_str());
}

std::string Write(const json::UnknownElement& element) {
    std::string text;
    json::Writer writer(text);
    element.Accept(writer);
    return text;
}

struct Answer {
    int32_t status = 404;
    std::string body = "{}";
    std::string action;
    int delayMs = 0;
    int dripMs = 0;  // HTTP: the body goes out one byte at a time with this pause
    bool quit = false;
    std::string program;
    std::vector<std::string> programArguments;
};

// The agent's pipe names from its own path: "\\.\pipe", the path (a drive letter and its colon left out),
// ".<port>" for the first name, then ".pipe". Made here, not by the client's code, so that both sides
// deriving a name wrongly in the same way cannot pass unnoticed.
std::string PipeName(const std::string& self, uint16_t port, bool withPort) {
    const bool drive =
        self.size() >= 2 && self[1] == ':' && std::isalpha(static_cast<unsigned char>(self[0]));
    std::string name = std::string("\\\\.\\pipe") + (drive ? self.substr(2) : self);
    if (withPort) name += "." + std::to_string(port);
    return name + ".pipe";
}

// The install action: false when the copy did not complete.
bool CopyTree(const std::string& from, const std::string& to) {
    std::error_code error;
    if (from.empty() || to.empty()) return false;
    std::filesystem::create_directories(to, error);
    if (error) return false;
    std::filesystem::copy(
        from, to,
        std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, error);
    return !error;
}

// The package's bytes over HTTP into a file.
bool Download(const std::string& url, const std::string& file) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) {
        curl_easy_cleanup(curl);
        return false;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode result = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return std::fclose(out) == 0 && result == CURLE_OK;
}

class QuietReports : public Bootstrapper::UpdateReports {
public:
    void ReportError(int32_t, const std::string&, const std::string&) override {}
    void ReportErrorCode(int32_t, const std::string&) override {}
    void ReportInstall(const std::string&, int32_t, int32_t) override {}
};

// The package's files into the folder, as the program extracts its own packages.
bool Extract(const std::string& file, const std::string& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    Veltrane::Tessary::ArchiveHandle archive = 0;
    if (!Veltrane::Tessary::ZFileOpenArchive(&archive, file.c_str(), 0, 0)) return false;
    Bootstrapper::ExtractionRecord record;
    record.root = folder;
    record.archive = archive;
    QuietReports reports;
    bool placed = false;
    try {
        placed = Bootstrapper::ExtractArchive(record, "", reports);
    } catch (...) {
        placed = false;
    }
    (void)Veltrane::Tessary::ZFileCloseArchive(record.archive);
    return placed;
}

bool InstallPackage(const std::string& url, const std::string& folder) {
    if (url.empty() || folder.empty()) return false;
    const std::string file = g_folder + "/package.download";
    const bool ok = Download(url, file) && Extract(file, folder);
    std::remove(file.c_str());
    return ok;
}

int RunInstallStep(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string step = argv[2];
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (step == "download") {
        ok = Download(argv[3], argv[4]);
    } else if (step == "extract") {
        ok = Extract(argv[3], argv[4]);
    } else {
        return 2;
    }
    if (!ok) return 1;
    std::printf("%.6f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

json::Object Script() {
    json::Object script;
    const std::string text = ReadFile(g_folder + "/Agent.script");
    if (text != g_scriptText) {
        g_scriptText = text;
        g_used.clear();
    }
    if (!text.empty()) (void)Agent::ReadJsonText(text, script);
    return script;
}

Answer Respond(const std::string& transport, const std::string& method, const std::string& path,
               const std::string& body, const std::map<std::string, std::string>& headers) {
    std::lock_guard<std::mutex> lock(g_lock);
    json::Object line;
    line["transport"] = json::String(transport);
    line["method"] = json::String(method);
    line["path"] = json::String(path);
    line["body"] = json::String(body);
    auto header = [&](const char* name) {
        for (const auto& [key, value] : headers) {
            if (strcasecmp(key.c_str(), name) == 0) return value;
        }
        return std::string();
    };
    line["authorization"] = json::String(header("Authorization"));
    line["pid"] = json::String(header("pid"));
    std::string text;
    json::Writer writer(text);
    writer.Visit(line);
    for (char& c : text) {
        if (c == '\n' || c == '\t') c = ' ';
    }
    {
        std::ofstream log(g_folder + "/Agent.requests", std::ios::app);
        log << text << "\n";
    }

    json::Object script = Script();
    Answer answer;
    auto rules = script.Find("rules");
    if (rules != script.end() && rules->element.Is<json::Array>()) {
        const auto& list = rules->element.CastTo<json::Array>();
        for (size_t i = 0; i < list.size(); ++i) {
            if (!list[i].Is<json::Object>()) continue;
            const auto& rule = list[i].CastTo<json::Object>();
            std::string ruleMethod, rulePath = "*", ruleTransport;
            json::TryGetString(rule, "method", ruleMethod);
            json::TryGetString(rule, "path", rulePath);
            json::TryGetString(rule, "transport", ruleTransport);
            if (!ruleTransport.empty() && ruleTransport != transport) continue;
            if (!ruleMethod.empty() && ruleMethod != method) continue;
            if (rulePath != "*" && rulePath != path) continue;
            int times = 1;
            json::TryGetInt(rule, "times", times);
            if (times >= 0 && g_used[i] >= times) continue;
            std::string needs;
            if (json::TryGetString(rule, "when_exists", needs) && !std::filesystem::exists(needs)) continue;
            std::string absent;
            if (json::TryGetString(rule, "when_missing", absent) && std::filesystem::exists(absent)) continue;
            ++g_used[i];
            std::string marker;
            if (json::TryGetString(rule, "touch", marker))
                std::ofstream(marker, std::ios::app) << path << "\n";
            int status = 200;
            json::TryGetInt(rule, "status", status);
            answer.status = status;
            auto reply = rule.Find("reply");
            std::string replyText;
            if (reply != rule.end()) {
                answer.body = Write(reply->element);
            } else if (json::TryGetString(rule, "text", replyText)) {
                int repeat = 1;
                json::TryGetInt(rule, "repeat", repeat);
                answer.body.clear();
                for (int n = 0; n < repeat; ++n) answer.body += replyText;
            } else {
                answer.body = "{}";
            }
            json::TryGetString(rule, "action", answer.action);
            json::TryGetInt(rule, "delay_ms", answer.delayMs);
            json::TryGetInt(rule, "drip_ms", answer.dripMs);
            json::Object request;
            if (answer.action == "install" || answer.action == "launch")
                (void)Agent::ReadJsonText(body, request);
            if (answer.action == "install") {
                std::string from, to, url;
                json::TryGetString(rule, "copy_from", from);
                json::TryGetString(rule, "package_url", url);
                json::TryGetString(request, "game_dir", to);
                auto fail = rule.Find("fail_reply");
                const bool installed = url.empty() ? CopyTree(from, to) : InstallPackage(url, to);
                if (!installed && fail != rule.end()) answer.body = Write(fail->element);
            }
            if (answer.action == "launch") {
                json::TryGetString(rule, "program", answer.program);
                auto list = request.Find("launch_arguments");
                if (list != request.end() && list->element.Is<json::Array>()) {
                    for (const auto& item : list->element.CastTo<json::Array>()) {
                        if (item.Is<json::String>())
                            answer.programArguments.push_back(item.CastTo<json::String>().Value());
                    }
                }
            }
            return answer;
        }
    }
    if (method == "GET" && path == "/agent") {
        json::Object hello;
        std::string value = "7.1.0.100";
        json::TryGetString(script, "version", value);
        hello["version"] = json::String(value);
        hello["pid"] = json::Number(static_cast<double>(getpid()));
        for (const char* name : {"authorization", "session", "user_id"}) {
            if (json::TryGetString(script, name, value)) hello[name] = json::String(value);
        }
        // "/agent" is also the poll path of the agent's own update: none is running, the agent is current.
        int updateState = 1004;
        json::TryGetInt(script, "update_state", updateState);
        hello["state"] = json::Number(static_cast<double>(updateState));
        hello["progress"] = json::Number(updateState == 1004 ? 1.0 : 0.0);
        answer.status = 200;
        answer.body = Write(hello);
    } else if (method == "POST" && path == "/agent") {
        answer.status = 200;  // the feedback opt-in
        answer.body = "{}";
    } else if (method == "DELETE" && path == "/agent") {
        answer.status = 200;
        answer.quit = true;
    }
    return answer;
}

void Act(const Answer& answer) {
    if (answer.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer.delayMs));
    if (answer.action == "crash") std::_Exit(3);
    if (answer.action == "stall") std::this_thread::sleep_for(std::chrono::seconds(120));
    if (answer.action == "launch" && !answer.program.empty()) {
        platform::proc::SpawnRequest request;
        request.path = answer.program;
        request.arguments = answer.programArguments;
        int32_t pid = 0;
        if (platform::proc::Spawn(request, &pid) == 0) {
            std::thread([pid] {
                int code = 0;
                (void)platform::proc::WaitForExit(pid, 30000, &code);
            }).detach();
        }
    }
}

const char* Reason(int32_t status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 404:
            return "Not Found";
        default:
            return "Status";
    }
}

void ServeHttp(int client) {
    std::string data;
    char buffer[16384];
    size_t headerEnd = std::string::npos;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        data.append(buffer, static_cast<size_t>(n));
    }
    std::istringstream head(data.substr(0, headerEnd));
    std::string method, path, version, lineText;
    head >> method >> path >> version;
    std::getline(head, lineText);
    std::map<std::string, std::string> headers;
    size_t length = 0;
    while (std::getline(head, lineText)) {
        if (!lineText.empty() && lineText.back() == '\r') lineText.pop_back();
        const size_t colon = lineText.find(':');
        if (colon == std::string::npos) continue;
        std::string value = lineText.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        headers[lineText.substr(0, colon)] = value;
        if (strcasecmp(lineText.substr(0, colon).c_str(), "Content-Length") == 0)
            length = std::strtoul(value.c_str(), nullptr, 10);
        if (strcasecmp(lineText.substr(0, colon).c_str(), "Expect") == 0) {
            const char* go = "HTTP/1.1 100 Continue\r\n\r\n";
            (void)send(client, go, std::strlen(go), MSG_NOSIGNAL);
        }
    }
    std::string body = data.substr(headerEnd + 4);
    while (body.size() < length) {
        const ssize_t n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        body.append(buffer, static_cast<size_t>(n));
    }
    const Answer answer = Respond("http", method, path, body, headers);
    Act(answer);
    if (answer.action == "close") return;
    std::string reply =
        "HTTP/1.1 " + std::to_string(answer.status) + " " + Reason(answer.status) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
        "\r\nConnection: close\r\n\r\n";
    if (answer.dripMs > 0) {
        (void)send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        for (const char c : answer.body) {
            std::this_thread::sleep_for(std::chrono::milliseconds(answer.dripMs));
            if (send(client, &c, 1, MSG_NOSIGNAL) != 1) return;
        }
    } else {
        reply += answer.body;
        (void)send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    if (answer.quit) g_quit = true;
}

void ServePipe(platform::pipe::Listener& listener) {
    while (!g_quit) {
        platform::pipe::Connection client;
        if (listener.Accept(200, client) != 0) continue;
        std::string message;
        if (platform::pipe::ReceiveMessage(client, message, 10000) != 0) continue;
        // method NUL path NUL headers NUL body NUL
        std::vector<std::string> parts;
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            const size_t end = message.find('\0', start);
            if (end == std::string::npos) break;
            parts.push_back(message.substr(start, end - start));
            start = end + 1;
        }
        if (parts.size() != 3 || message.empty() || message.back() != '\0') continue;
        const std::string body = message.substr(start, message.size() - 1 - start);
        std::map<std::string, std::string> headers;
        std::istringstream lines(parts[2]);
        std::string lineText;
        while (std::getline(lines, lineText)) {
            const size_t colon = lineText.find(':');
            if (colon != std::string::npos) headers[lineText.substr(0, colon)] = lineText.substr(colon + 1);
        }
        const Answer answer = Respond("pipe", parts[0], parts[1], body, headers);
        Act(answer);
        if (answer.action == "close") continue;
        std::string reply(4, '\0');
        for (int i = 0; i < 4; ++i)
            reply[static_cast<size_t>(i)] =
                static_cast<char>((static_cast<uint32_t>(answer.status) >> (8 * i)) & 0xFF);
        reply += answer.body;
        reply.push_back('\0');
        (void)platform::pipe::SendMessage(client, reply.data(), reply.size(), 10000);
        if (answer.quit) g_quit = true;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--install-step") == 0) return RunInstallStep(argc, argv);
    const std::string self = platform::proc::ExecutablePath();
    g_folder = self.substr(0, self.find_last_of('/'));
    // The test that started us ends us by this id, whatever state we are in.
    std::ofstream(g_folder + "/Agent.pid", std::ios::app) << getpid() << "\n";
    {
        std::ofstream args(g_folder + "/Agent.args", std::ios::trunc);
        for (int i = 1; i < argc; ++i) args << argv[i] << "\n";
    }
    const int server = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(server, 16) != 0)
        return 2;
    socklen_t size = sizeof address;
    getsockname(server, reinterpret_cast<sockaddr*>(&address), &size);
    const uint16_t port = ntohs(address.sin_port);

    platform::pipe::Listener first, second;
    std::string firstPath, secondPath;
    const bool pipes = platform::pipe::SocketPathForName(PipeName(self, port, true), firstPath) == 0 &&
                       platform::pipe::SocketPathForName(PipeName(self, port, false), secondPath) == 0 &&
                       first.Bind(firstPath) == 0 && second.Bind(secondPath) == 0 && first.Listen(4) == 0 &&
                       second.Listen(4) == 0;
    std::thread firstServer, secondServer;
    if (pipes) {
        firstServer = std::thread([&] { ServePipe(first); });
        secondServer = std::thread([&] { ServePipe(second); });
    }
    // Announce the port only when everything listens.
    WriteFileAtomically(g_folder + "/Agent.dat", std::to_string(port) + "\n");

    int lifetime = 60000;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        json::TryGetInt(Script(), "lifetime_ms", lifetime);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lifetime);
    while (!g_quit && std::chrono::steady_clock::now() < deadline) {
        timeval wait{0, 100000};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(server, &set);
        if (select(server + 1, &set, nullptr, nullptr, &wait) <= 0) continue;
        const int client = accept(server, nullptr, nullptr);
        if (client < 0) continue;
        std::thread([client] {
            ServeHttp(client);
            close(client);
        }).detach();
    }
    g_quit = true;
    close(server);
    // A pipe thread may sleep in a stall: it is not waited for.
    if (firstServer.joinable()) firstServer.detach();
    if (secondServer.joinable()) secondServer.detach();
    std::remove((g_folder + "/Agent.dat").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let a last reply leave
    // Connection threads are detached (a stalled one may still sleep): end without running static
    // destructors under them.
    std::_Exit(0);
}
