// Native threads over pthreads: names go to the kernel cut to its 15 bytes, priority is per-thread nice.
#include "platform/thread/Thread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::thread {

// The conversions below copy sizeof(pthread_t) bytes into and out of a Handle, so a larger
// pthread_t would overrun it.
static_assert(sizeof(pthread_t) <= sizeof(Handle), "pthread_t must fit the opaque handle");

namespace {

// Copies the bytes instead of casting, which works whether pthread_t is an integer or a pointer.
// FromNative is the exact inverse.
pthread_t ToNative(Handle h) {
    pthread_t t;
    std::memcpy(&t, &h, sizeof t);
    return t;
}

Handle FromNative(pthread_t t) {
    // Zeroed first so that bytes a smaller pthread_t would not fill have a fixed value and equal
    // threads give equal handles.
    Handle h = 0;
    std::memcpy(&h, &t, sizeof t);
    return h;
}

void CommPath(char* buffer, std::size_t size, uint32_t threadId) {
    std::snprintf(buffer, size, "/proc/self/task/%u/comm", threadId);
}

}  // namespace

// pthread functions return their error instead of setting errno, so each failure is copied there
// by hand. out is written on success alone.
bool Start(Handle& out, Entry entry, void* argument, std::size_t stackSize) {
    pthread_attr_t attr;
    int err = pthread_attr_init(&attr);
    if (err != 0) {
        errno = err;
        return false;
    }
    if (stackSize > 0) {
        // Sizes below the system minimum would be refused, so they are raised to it.
        if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
        err = pthread_attr_setstacksize(&attr, stackSize);
    }
    pthread_t t{};
    // Skipped when the stack size was refused; the attributes are still destroyed below, on both
    // outcomes.
    if (err == 0) err = pthread_create(&t, &attr, entry, argument);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return false;
    }
    out = FromNative(t);
    return true;
}

bool Join(Handle thread, void** result) {
    // Received in a local so that *result stays untouched when the join fails.
    void* value = nullptr;
    const int err = pthread_join(ToNative(thread), &value);
    if (err != 0) {
        errno = err;
        return false;
    }
    if (result != nullptr) *result = value;
    return true;
}

bool Detach(Handle thread) {
    const int err = pthread_detach(ToNative(thread));
    if (err != 0) {
        errno = err;
        return false;
    }
    return true;
}

Handle Self() {
    return FromNative(pthread_self());
}

uint32_t CurrentId() {
    return static_cast<uint32_t>(::gettid());
}

// Bytes, not characters, are counted. With 14 ASCII letters followed by a two-byte character, the
// first try is 15; name[15] is a continuation byte, so the cut moves back to 14 and the whole
// character is dropped.
std::size_t KernelNameLength(const char* name) {
    if (name == nullptr) return 0;
    std::size_t n = std::strlen(name);
    if (n <= kKernelNameMax) return n;
    n = kKernelNameMax;
    // Back up over continuation bytes so that the cut falls on a sequence boundary.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return n;
}

// A null name is treated as an empty one. The calling thread is named through pthreads; another
// thread is known here by kernel id alone, with no pthread_t, so its name goes through its comm
// file under /proc.
bool SetName(uint32_t threadId, const char* name) {
    if (name == nullptr) name = "";
    char cut[kKernelNameMax + 1];
    const std::size_t n = KernelNameLength(name);
    std::memcpy(cut, name, n);
    cut[n] = '\0';
    if (threadId == CurrentId()) {
        const int err = pthread_setname_np(pthread_self(), cut);
        if (err != 0) errno = err;
        return err == 0;
    }
    char path[64];
    CommPath(path, sizeof path, threadId);
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t written = ::write(fd, cut, n);
    // close may overwrite errno, so the value from write is kept for the caller.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return written == static_cast<ssize_t>(n);
}

std::string GetName(uint32_t threadId) {
    char path[64];
    CommPath(path, sizeof path, threadId);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (got <= 0) return {};
    std::string name(buffer, static_cast<std::size_t>(got));
    // The kernel ends the comm file with a newline that is not part of the name.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

namespace {

// The value is read once and then kept, because SetNice, GetNice and EffectiveNice all measure
// from it and a moving base would shift their answers. -1 is a legal niceness, so errno, cleared
// beforehand, tells it from a failure; a failure counts as 0.
int ProcessBaseNice() {
    static const int base = [] {
        errno = 0;
        const int value = ::getpriority(PRIO_PROCESS, 0);
        return (value == -1 && errno != 0) ? 0 : value;
    }();
    return base;
}

// Read during static initialisation, on the main thread, before any thread changed its own niceness.
[[maybe_unused]] const int kBaseNiceAtStart = ProcessBaseNice();

// Turns a relative step into the kernel's absolute value. With a base of 5, a step of 10 gives 15,
// while a step of 19 would give 24 and is cut to 19.
int KernelNice(int relativeNice) {
    return std::clamp(ProcessBaseNice() + relativeNice, -20, 19);
}

}  // namespace

// Undoes the base after the clamp, so the result matches what GetNice reports after a successful
// SetNice: with a base of 5, a requested 19 becomes 14.
int EffectiveNice(int relativeNice) {
    return KernelNice(relativeNice) - ProcessBaseNice();
}

bool SetNice(uint32_t threadId, int relativeNice) {
    // On Linux PRIO_PROCESS with a thread id addresses that one thread.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), KernelNice(relativeNice)) == 0;
}

bool GetNice(uint32_t threadId, int& relativeNice) {
    // As in ProcessBaseNice, errno must be cleared because -1 can be a real answer. relativeNice
    // is unchanged on failure.
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(threadId));
    if (value == -1 && errno != 0) return false;
    relativeNice = value - ProcessBaseNice();
    return true;
}

// count matters only for processor -1, where a count of 4 selects processors 0 to 3. It is forced
// into 1 .. CPU_SETSIZE so that the set is never empty and the loop stays within it.
bool SetAffinity(uint32_t threadId, int processor, int count) {
    if (count <= 0) count = 1;
    if (count > CPU_SETSIZE) count = CPU_SETSIZE;
    if (processor >= CPU_SETSIZE || processor < -1) {
        errno = EINVAL;
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    if (processor >= 0) {
        CPU_SET(processor, &set);
    } else {
        for (int i = 0; i < count; ++i) CPU_SET(i, &set);
    }
    return ::sched_setaffinity(static_cast<pid_t>(threadId), sizeof set, &set) == 0;
}

bool IsAffine(uint32_t threadId, int processor) {
    // CPU_ISSET needs a number inside the fixed-size set; others are answered false without asking
    // the kernel. A failed query also reads as false.
    if (processor < 0 || processor >= CPU_SETSIZE) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(static_cast<pid_t>(threadId), sizeof set, &set) != 0) return false;
    return CPU_ISSET(processor, &set);
}

bool CreateKey(uint32_t& key, void (*destructor)(void*)) {
    pthread_key_t k;
    const int err = pthread_key_create(&k, destructor);
    if (err != 0) {
        errno = err;
        return false;
    }
    key = static_cast<uint32_t>(k);
    return true;
}

// Deleting a key runs no destructors, so values that threads still hold under it must be released
// by their owners.
bool DeleteKey(uint32_t key) {
    return pthread_key_delete(static_cast<pthread_key_t>(key)) == 0;
}

// Null means either that this thread never set a value or that it set null; the two cannot be told
// apart.
void* GetKey(uint32_t key) {
    return pthread_getspecific(static_cast<pthread_key_t>(key));
}

bool SetKey(uint32_t key, void* value) {
    const int err = pthread_setspecific(static_cast<pthread_key_t>(key), value);
    if (err != 0) errno = err;
    return err == 0;
}

}  // namespace platform::thread
