// Log channels. Files are C runtime streams opened on demand (at most 16 at a time) and closed by the
// closer thread once their channel's open or idle limit has passed.
#include "foundation/logchannel/LogChannel.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/file/File.h"
#include "foundation/lock/Lock.h"
#include "foundation/module/Using.h"
#include "foundation/process/Process.h"
#include "foundation/process/ProcessQuery.h"
#include "foundation/thread/Thread.h"
#include "foundation/time/Time.h"

namespace Veltrane::Log {

namespace {

constexpr int RUN_NOT_STARTED = 0;
constexpr int RUN_RUNNING = 1;
constexpr int RUN_SHUT_DOWN = -1;

constexpr int kMaxChannels = 1024;  // a sanity bound on the channel table
constexpr size_t kMaxNameLength = 1024;
constexpr size_t kMaxPathLength = 1004;
constexpr size_t kMaxCallbackText = 1024;
constexpr uint32_t kCloserStackSize = 65536;
constexpr uint64_t kCloseAllShiftMs = 86400000;

struct Channel {
    std::optional<std::string> mode;
    HeaderFunction firstOpenHeader = nullptr;
    HeaderFunction newFileHeader = nullptr;
    bool disabled = false;
    bool noTimestamp = false;
    int32_t maxOpenMs = 0;
    int32_t maxIdleMs = 0;
    std::optional<std::string> baseDirectory;
};

struct FileSlot {
    std::string name;  // as given; empty for a slot never used
    std::string path;  // expanded
    FILE* file = nullptr;
    int channel = 0;
    uint64_t openedAt = 0;
    uint64_t lastWrite = 0;
    bool headerWritten = false;
};

struct State {
    std::vector<Channel> channels;
    FileSlot slots[kMaxOpenFiles];
    Time::Timestamp startTime = 0;
    Thread::ThreadRecord* closer = nullptr;
};

// Static storage that is never freed: the run state outlives the module state, so that calls after the
// shut-down are ignored instead of starting the module again.
std::atomic<int> g_run{RUN_NOT_STARTED};
Lock::CriticalSection g_lock;
State* g_state = nullptr;  // under g_lock
std::atomic<TextCallback> g_textCallback{nullptr};
std::atomic<bool> g_closerEnded{false};

// The closer thread's timing, its wake-up for the shut-down and the pass counter tests wait on.
std::atomic<uint32_t> g_closerSleepMs{100};
std::atomic<uint32_t> g_closerPassMs{5000};
Lock::Event g_closerWake;
std::mutex g_passMutex;
std::condition_variable g_passChanged;
uint64_t g_passes = 0;  // under g_passMutex

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualNoCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return i == a.size() && b[i] == '\0';
}

void CreateFolders(const std::string& folder) {
    if (folder.empty()) return;
    // A failure shows when the file cannot be opened; the line is dropped then.
    (void)File::CreateDirectory(folder.c_str(), false);
}

// ---- channels (under g_lock) ----

const Channel& ChannelOf(int channel) {
    return g_state->channels[static_cast<size_t>(channel)];
}

const std::string& Mode(int channel) {
    const Channel& c = ChannelOf(channel);
    return c.mode ? *c.mode : *ChannelOf(0).mode;
}

uint32_t OpenLimit(int channel) {
    const int32_t limit = ChannelOf(channel).maxOpenMs;
    return static_cast<uint32_t>(limit != 0 ? limit : ChannelOf(0).maxOpenMs);
}

uint32_t IdleLimit(int channel) {
    const int32_t limit = ChannelOf(channel).maxIdleMs;
    return static_cast<uint32_t>(limit != 0 ? limit : ChannelOf(0).maxIdleMs);
}

HeaderFunction FirstOpenHeaderOf(int channel) {
    const Channel& c = ChannelOf(channel);
    return c.firstOpenHeader != nullptr ? c.firstOpenHeader : ChannelOf(0).firstOpenHeader;
}

HeaderFunction NewFileHeaderOf(int channel) {
    const Channel& c = ChannelOf(channel);
    return c.newFileHeader != nullptr ? c.newFileHeader : ChannelOf(0).newFileHeader;
}

std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Channel 0's folder is absolute; another channel's relative folder lies under it.
std::string BaseDirectory(int channel) {
    const std::string root = WithoutTrailingSlash(ChannelOf(0).baseDirectory.value_or(""));
    const Channel& c = ChannelOf(channel);
    if (channel == 0 || !c.baseDirectory || c.baseDirectory->empty()) return root;
    if ((*c.baseDirectory)[0] == '/') return WithoutTrailingSlash(*c.baseDirectory);
    return WithoutTrailingSlash(root + "/" + *c.baseDirectory);
}

void WriteSeparator(FILE* file) {
    std::fputs("#-----------------------------------------------------------\n", file);
}

void FirstOpenHeader(FILE* file) {
    const Time::Calendar c = Time::ToCalendar(g_state->startTime);
    char computer[System::kComputerNameCapacity];
    System::GetComputerName(computer);
    std::fputc('\n', file);
    WriteSeparator(file);
    std::fprintf(file, "# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n", c.year,
                 c.month, c.day, c.hour, c.minute, c.second, c.nanosecond / 100000, computer);
    WriteSeparator(file);
}

void NewFileHeader(FILE* file) {
    const Time::Calendar c = Time::ToCalendar(Time::GetSystemTime());
    char computer[System::kComputerNameCapacity];
    System::GetComputerName(computer);
    std::fputc('\n', file);
    WriteSeparator(file);
    std::fprintf(file, "# %04d-%02d-%02d\n# system: %s\n", c.year, c.month, c.day, computer);
    WriteSeparator(file);
}

std::vector<Channel> BuiltInChannels() {
    std::vector<Channel> channels(kBuiltInChannels);
    Channel& zero = channels[0];
    zero.mode = "a";
    zero.firstOpenHeader = &FirstOpenHeader;
    zero.newFileHeader = &NewFileHeader;
    zero.maxOpenMs = 30000;
    zero.maxIdleMs = 15000;
    char folder[4096];
    zero.baseDirectory = Process::GetExecutableDirectory(sizeof folder, folder) ? folder : ".";
    channels[1] = zero;
    channels[1].maxOpenMs = 1;
    channels[2] = channels[1];
    channels[3] = zero;
    channels[3].disabled = true;
    channels[4] = zero;  // its lines go to the text callback only
    return channels;
}

void EnsureChannels(int channel) {
    const size_t needed = static_cast<size_t>(channel) + 1;
    if (g_state->channels.size() < needed) g_state->channels.resize(needed);
}

// ---- files (under g_lock) ----

// "%T" the start time, "%Y" the start date, "%%" a "%"; a "%" before anything else is dropped with it.
std::string ExpandPattern(const std::string& name) {
    const Time::Calendar c = Time::ToCalendar(g_state->startTime);
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '%') {
            out.push_back(name[i]);
            continue;
        }
        if (++i == name.size()) break;
        char buffer[32];
        if (name[i] == 'T') {
            std::snprintf(buffer, sizeof buffer, "%02d%02d%02d-%02d%02d%02d", c.year % 100, c.month, c.day,
                          c.hour, c.minute, c.second);
            out += buffer;
        } else if (name[i] == 'Y') {
            std::snprintf(buffer, sizeof buffer, "%02d%02d%02d", c.year % 100, c.month, c.day);
            out += buffer;
        } else if (name[i] == '%') {
            out.push_back('%');
        }
    }
    return out;
}

std::string ExpandFileName(int channel, const char* name) {
    std::string copy(name, strnlen(name, kMaxNameLength));
    for (char& ch : copy) {
        if (ch == '\\') ch = '/';
    }
    const size_t slash = copy.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : copy.substr(0, slash);
    const std::string file = slash == std::string::npos ? copy : copy.substr(slash + 1);
    if (folder.empty() || folder[0] != '/') {
        const std::string base = BaseDirectory(channel);
        folder = folder.empty() ? base : (base == "/" ? "/" + folder : base + "/" + folder);
    }
    CreateFolders(folder);
    std::string path = (folder == "/" ? folder : folder + "/") + ExpandPattern(file);
    if (path.size() > kMaxPathLength) path.resize(kMaxPathLength);
    return path;
}

void CloseSlot(FileSlot& slot) {
    if (slot.file != nullptr) {
        std::fclose(slot.file);
        slot.file = nullptr;
    }
}

FileSlot& FindSlot(const char* name, uint64_t /*now*/) {
    FileSlot* slots = g_state->slots;
    for (int i = 0; i < kMaxOpenFiles; ++i) {
        if (!slots[i].name.empty() && EqualNoCase(slots[i].name, name)) return slots[i];
    }
    for (int i = 0; i < kMaxOpenFiles; ++i) {
        if (slots[i].name.empty()) return slots[i];
    }
    FileSlot* closed = nullptr;
    FileSlot* open = nullptr;
    for (int i = 0; i < kMaxOpenFiles; ++i) {
        FileSlot*& best = slots[i].file == nullptr ? closed : open;
        if (best == nullptr || slots[i].lastWrite < best->lastWrite) best = &slots[i];
    }
    if (closed != nullptr) return *closed;
    CloseSlot(*open);
    return *open;
}

// The slot of the name with its file open, or null when the file cannot be opened (the line is dropped).
FileSlot* GetFile(int channel, const char* name) {
    const uint64_t now = Time::GetMilliseconds();
    FileSlot& slot = FindSlot(name, now);
    if (slot.file != nullptr) return &slot;
    slot.name = name;
    slot.path = ExpandFileName(channel, name);
    slot.openedAt = now;
    slot.lastWrite = now;
    slot.channel = channel;
    const std::string& mode = Mode(channel);
    // Channel files are C streams on the disk itself, not Veltrane::File streams: header callbacks write to
    // the FILE*, and these logs record the file layer's own failures, so they must not depend on it.
    bool existed = false;
    if (!mode.empty() && mode[0] == 'a') {
        if (FILE* probe = std::fopen(slot.path.c_str(), "r")) {
            existed = true;
            std::fclose(probe);
        }
    }
    slot.file = std::fopen(slot.path.c_str(), mode.c_str());
    if (slot.file == nullptr) return nullptr;
    if (!slot.headerWritten) {
        if (HeaderFunction header = FirstOpenHeaderOf(channel)) header(slot.file);
        slot.headerWritten = true;
    } else if (!existed) {
        if (HeaderFunction header = NewFileHeaderOf(channel)) header(slot.file);
    }
    return &slot;
}

void CloseIdleFilesLocked(bool closeAll) {
    uint64_t now = Time::GetMilliseconds();
    if (closeAll) now -= kCloseAllShiftMs;
    for (FileSlot& slot : g_state->slots) {
        if (slot.file == nullptr) continue;
        const uint32_t open = static_cast<uint32_t>(now - slot.openedAt);
        const uint32_t idle = static_cast<uint32_t>(now - slot.lastWrite);
        if (open > OpenLimit(slot.channel) || idle > IdleLimit(slot.channel)) CloseSlot(slot);
    }
}

// The first pass is due one pass time after the module started (read there, not when the thread gets to
// run, so a clock that moves meanwhile still counts).
std::atomic<uint64_t> g_closerStartMs{0};

void* CloserThreadMain(void*) {
    uint64_t lastPass = g_closerStartMs.load(std::memory_order_relaxed);
    while (g_run.load(std::memory_order_acquire) == RUN_RUNNING) {
        (void)g_closerWake.Wait(g_closerSleepMs.load(std::memory_order_relaxed));
        const uint64_t now = Time::GetMilliseconds();
        if (now - lastPass <= g_closerPassMs.load(std::memory_order_relaxed)) continue;
        {
            Lock::ScopedLock lock(g_lock);
            if (g_run.load(std::memory_order_acquire) != RUN_RUNNING) break;
            CloseIdleFilesLocked(false);
        }
        lastPass = now;
        {
            std::lock_guard<std::mutex> guard(g_passMutex);
            ++g_passes;
        }
        g_passChanged.notify_all();
    }
    g_closerEnded.store(true, std::memory_order_release);
    return nullptr;
}

// The module's state; the closer thread comes with the first use that may open a file (EnsureCloser), so
// queries answer without starting a thread.
void Start() {
    Lock::ScopedLock lock(g_lock);
    if (g_run.load(std::memory_order_acquire) != RUN_NOT_STARTED) return;
    g_state = new State();
    g_state->startTime = Time::GetSystemTime();
    g_state->channels = BuiltInChannels();
    g_closerEnded.store(false, std::memory_order_relaxed);
    g_run.store(RUN_RUNNING, std::memory_order_release);
}

// Under the lock, while running.
void EnsureCloser() {
    if (g_state->closer != nullptr) return;
    g_closerStartMs.store(Time::GetMilliseconds(), std::memory_order_relaxed);
    (void)Thread::Create(g_state->closer, &CloserThreadMain, nullptr, "Veltrane Log Thread",
                         kCloserStackSize);
}

// Enters the lock as Lock does, without starting the closer thread.
bool LockForQuery(int channel) {
    if (channel < 0 || channel >= kMaxChannels) return false;
    const int run = g_run.load(std::memory_order_acquire);
    if (run == RUN_SHUT_DOWN) return false;
    if (run == RUN_NOT_STARTED) Start();
    g_lock.Enter();
    if (g_run.load(std::memory_order_acquire) != RUN_RUNNING) {
        g_lock.Leave();
        return false;
    }
    EnsureChannels(channel);
    return true;
}

// Declared after the objects Shutdown uses, so that at exit it runs while they still exist. The closer
// thread is joined at shut-down, so the module holds on to the thread library as well as to the clocks.
Using::Registration g_registration("Veltrane::Log", &Shutdown, {"Veltrane::Time", "Veltrane::Thread"});

}  // namespace

bool Lock(int channel) {
    if (!LockForQuery(channel)) return false;
    EnsureCloser();
    return true;
}

void Unlock() {
    g_lock.Leave();
}

namespace {

bool ChannelEnabledLocked(int channel) {
    return !ChannelOf(channel).disabled && !ChannelOf(0).disabled;
}

bool TimestampEnabledLocked(int channel) {
    return !ChannelOf(channel).noTimestamp && !ChannelOf(0).noTimestamp;
}

void WriteLocked(int channel, const char* fileName, const char* format, va_list args) {
    if (fileName == nullptr || format == nullptr) return;
    if (channel == 4) {
        if (TextCallback callback = g_textCallback.load(std::memory_order_acquire)) {
            char text[kMaxCallbackText + 1];
            std::vsnprintf(text, sizeof text, format, args);
            callback(fileName, text);
        }
    } else if (FileSlot* slot = GetFile(channel, fileName)) {
        if (TimestampEnabledLocked(channel)) {
            const Time::Calendar c = Time::ToCalendar(Time::GetSystemTime());
            std::fprintf(slot->file, "%02d:%02d:%02d.%04d ", c.hour, c.minute, c.second,
                         c.nanosecond / 100000);
        }
        std::vfprintf(slot->file, format, args);
        slot->lastWrite = Time::GetMilliseconds();
    }
}

}  // namespace

bool IsChannelEnabled(int channel) {
    if (!LockForQuery(channel)) return false;
    const bool enabled = ChannelEnabledLocked(channel);
    Unlock();
    return enabled;
}

bool IsTimestampEnabled(int channel) {
    if (!LockForQuery(channel)) return false;
    const bool enabled = TimestampEnabledLocked(channel);
    Unlock();
    return enabled;
}

void WriteV(int channel, const char* fileName, const char* format, va_list args) {
    if (!Lock(channel)) return;
    WriteLocked(channel, fileName, format, args);
    Unlock();
}

void Printf(int channel, const char* fileName, const char* format, ...) {
    if (!Lock(channel)) return;
    if (ChannelEnabledLocked(channel)) {
        va_list args;
        va_start(args, format);
        WriteLocked(channel, fileName, format, args);
        va_end(args);
    }
    Unlock();
}

void CloseIdleFiles(bool closeAll) {
    if (!Lock(0)) return;
    CloseIdleFilesLocked(closeAll);
    Unlock();
}

bool ConfigureChannel(int channel, const ChannelSettings& settings) {
    if (!Lock(channel)) return false;
    Channel& c = g_state->channels[static_cast<size_t>(channel)];
    c.mode = settings.mode != nullptr ? std::optional<std::string>(settings.mode) : std::nullopt;
    c.firstOpenHeader = settings.firstOpenHeader;
    c.newFileHeader = settings.newFileHeader;
    c.disabled = settings.disabled != 0;
    c.noTimestamp = settings.noTimestamp != 0;
    c.maxOpenMs = settings.maxOpenMs;
    c.maxIdleMs = settings.maxIdleMs;
    c.baseDirectory =
        settings.baseDirectory != nullptr ? std::optional<std::string>(settings.baseDirectory) : std::nullopt;
    // Channel 0 is where every other channel's empty field comes from: it keeps a mode and a folder.
    if (channel == 0 && !c.mode) c.mode = "a";
    if (channel == 0 && !c.baseDirectory) c.baseDirectory = BuiltInChannels()[0].baseDirectory;
    Unlock();
    return true;
}

bool GetChannelSettings(int channel, ChannelSettings& out) {
    if (!LockForQuery(channel)) return false;
    // The texts stay valid until the channel is configured again or the module shuts down.
    const Channel& c = ChannelOf(channel);
    out.mode = c.mode ? c.mode->c_str() : nullptr;
    out.firstOpenHeader = c.firstOpenHeader;
    out.newFileHeader = c.newFileHeader;
    out.disabled = c.disabled ? 1 : 0;
    out.noTimestamp = c.noTimestamp ? 1 : 0;
    out.maxOpenMs = c.maxOpenMs;
    out.maxIdleMs = c.maxIdleMs;
    out.baseDirectory = c.baseDirectory ? c.baseDirectory->c_str() : nullptr;
    Unlock();
    return true;
}

void SetTextCallback(TextCallback callback) {
    g_textCallback.store(callback, std::memory_order_release);
}

void Shutdown() {
    const int previous = g_run.exchange(RUN_SHUT_DOWN, std::memory_order_acq_rel);
    if (previous != RUN_RUNNING) return;
    // Wake the closer at once rather than at the end of its sleep, and wait for it.
    Thread::ThreadRecord* closer = nullptr;
    {
        Lock::ScopedLock lock(g_lock);
        closer = g_state->closer;
    }
    if (closer != nullptr) {
        g_closerWake.Set();
        (void)Thread::Wait(closer);
        (void)Thread::Release(closer);
    }
    // A writer still inside the lock finishes its line before the files close.
    Lock::ScopedLock lock(g_lock);
    for (FileSlot& slot : g_state->slots) CloseSlot(slot);
    delete g_state;
    g_state = nullptr;
}

namespace detail {

void SetCloserTiming(uint32_t sleepMs, uint32_t passMs) {
    g_closerSleepMs.store(sleepMs, std::memory_order_relaxed);
    g_closerPassMs.store(passMs, std::memory_order_relaxed);
    g_closerWake.Set();
}

uint64_t CloserPasses() {
    std::lock_guard<std::mutex> guard(g_passMutex);
    return g_passes;
}

bool WaitForCloserPasses(uint64_t count, uint32_t timeoutMs) {
    std::unique_lock<std::mutex> guard(g_passMutex);
    return g_passChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                  [&] { return g_passes >= count; });
}

bool IsFileOpen(const char* fileName) {
    if (!Lock(0)) return false;
    bool open = false;
    for (const FileSlot& slot : g_state->slots) {
        if (slot.file != nullptr && EqualNoCase(slot.name, fileName)) open = true;
    }
    Unlock();
    return open;
}

int OpenFileCount() {
    if (!Lock(0)) return 0;
    int count = 0;
    for (const FileSlot& slot : g_state->slots) count += slot.file != nullptr ? 1 : 0;
    Unlock();
    return count;
}

bool IsCloserThreadStarted() {
    Lock::ScopedLock lock(g_lock);
    return g_run.load() == RUN_RUNNING && g_state != nullptr && g_state->closer != nullptr;
}

void ResetForTesting() {
    Shutdown();
    Lock::ScopedLock lock(g_lock);
    g_textCallback.store(nullptr);
    g_closerSleepMs.store(100);
    g_closerPassMs.store(5000);
    g_closerWake.Reset();
    g_run.store(RUN_NOT_STARTED, std::memory_order_release);
}

}  // namespace detail

}  // namespace Veltrane::Log
