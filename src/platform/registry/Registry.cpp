// The registry store: one JSON file per hive, written under a cross-process lock through a flushed
// temporary file and a rename.
#include "platform/registry/Registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string_view>

#include "platform/error/Win32Error.h"
#include "platform/process/Proc.h"

namespace platform::registry {
namespace {

// Lengths count bytes, not characters. SetValue checks these limits before writing and Parser
// checks them again on reading, so the two must change together; otherwise a value that was
// accepted could make the whole store count as damaged.
constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;
// 1u << 20 is 1,048,576 bytes of raw data. In the file a binary value takes two hex digits per
// byte, so its text is twice as long, and WriteStore checks the size of the whole text separately.
constexpr size_t kMaxValueData = 1u << 20;

// Not recursive: Testing, StorePath and SetAside take it themselves, so none of them may be called
// with it held. It covers only these variables; the store files are protected by HiveLock.
std::mutex g_lock;  // guards the two below
std::optional<std::string> g_testRoot;
// Holds one path only. A second damaged store replaces a report that nobody has taken yet.
std::optional<std::string> g_damageReport;

struct Entry {
    std::string name;
    Value value;
};

// A key exists only through its values: the parser drops a key without any and DeleteValue removes
// a key with its last one. Names are unique within their list, ignoring ASCII case.
struct Key {
    std::string name;
    std::vector<Entry> values;
};

using Store = std::vector<Key>;

// Folds only A to Z, independent of the locale. Bytes of non-ASCII UTF-8 letters must match
// exactly, so "Key" equals "KEY" but "É" and "é" remain different names.
bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The pointer leads into the vector, so it holds only until keys are added to or removed from the
// store. Null when there is no such key.
Key* FindKey(Store& store, const std::string& name) {
    for (Key& key : store) {
        if (EqualNoCase(key.name, name)) return &key;
    }
    return nullptr;
}

Entry* FindValue(Key& key, const std::string& name) {
    for (Entry& entry : key.values) {
        if (EqualNoCase(entry.name, name)) return &entry;
    }
    return nullptr;
}

// --- the file format -----------------------------------------------------------------------------------
// { "<key>": { "<value>": { "type": "string"|"dword"|"binary", "data": "<text>"|<number>|"<hex>" } } }

void AppendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (const char c : text) {
        // The unsigned copy matters: where char is signed, bytes of 0x80 and above would be
        // negative, pass the "less than 0x20" test and be escaped wrongly. They are copied through
        // unchanged instead.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", u);
            out += escape;
        } else {
            out += c;
        }
    }
    out += '"';
}

// Writes what Parser reads back, in the order of the vectors, so an unchanged store gives the same
// text each time. A new value type needs a branch here, one in ParseValue and a place in
// SetValue's type check.
std::string Serialize(const Store& store) {
    std::string out = "{\n";
    for (size_t k = 0; k < store.size(); ++k) {
        out += "\t";
        AppendQuoted(out, store[k].name);
        out += ": {\n";
        const std::vector<Entry>& values = store[k].values;
        for (size_t v = 0; v < values.size(); ++v) {
            const Value& value = values[v].value;
            out += "\t\t";
            AppendQuoted(out, values[v].name);
            out += ": {\"type\": ";
            if (value.type == kTypeDword) {
                // Puts the number together from little-endian bytes whatever the machine's byte
                // order: 02 01 00 00 gives 2 + (1 << 8) = 258. Value::Dword is the reverse.
                uint32_t number = 0;
                for (size_t i = 0; i < 4 && i < value.data.size(); ++i)
                    number |= uint32_t{value.data[i]} << (8 * i);
                out += "\"dword\", \"data\": " + std::to_string(number);
            } else if (value.type == kTypeString) {
                out += "\"string\", \"data\": ";
                AppendQuoted(out, std::string(value.data.begin(), value.data.end()));
            } else {
                static const char kHex[] = "0123456789abcdef";
                std::string hex;
                for (const uint8_t b : value.data) {
                    // High digit first, as ParseValue expects: the byte 0xA7 becomes "a7".
                    hex += kHex[b >> 4];
                    hex += kHex[b & 15];
                }
                out += "\"binary\", \"data\": \"" + hex + "\"";
            }
            out += v + 1 < values.size() ? "},\n" : "}\n";
        }
        out += k + 1 < store.size() ? "\t},\n" : "\t}\n";
    }
    out += "}\n";
    return out;
}

// A strict reader of exactly the format above; anything else is a damaged store.
class Parser {
public:
    explicit Parser(const std::string& text) : m_text(text) {}

    // Fills store through nested callbacks: the outer Object call sees each key, the inner one
    // each value, and ParseValue reads the value's own object. On failure the store may hold the
    // keys read so far, so the caller must clear it.
    bool ParseStore(Store& store) {
        if (!Object([&](std::string keyName) {
                // A name that differs from an earlier key only in case is refused too, since
                // lookups could never reach the second one.
                if (keyName.empty() || keyName.size() > kMaxKeyName || FindKey(store, keyName)) return false;
                Key key{std::move(keyName), {}};
                const bool ok = Object([&](std::string valueName) {
                    // Unlike a key name, a value name may be empty.
                    if (valueName.size() > kMaxValueName || FindValue(key, valueName)) return false;
                    Value value;
                    if (!ParseValue(value)) return false;
                    key.values.push_back({std::move(valueName), std::move(value)});
                    return true;
                });
                // A key without values is valid input but is not kept, so KeyExists does not
                // report it.
                if (ok && !key.values.empty()) store.push_back(std::move(key));
                return ok;
            })) {
            return false;
        }
        // Only white space may follow the closing brace; further text makes the store damaged.
        Space();
        return m_at == m_text.size();
    }

private:
    void Space() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' ||
                                        m_text[m_at] == '\r')) {
            ++m_at;
        }
    }

    // Skips white space, then consumes c only if it comes next. On a mismatch c's place is still
    // unread, which lets Object try one character and then another.
    bool Take(char c) {
        Space();
        if (m_at >= m_text.size() || m_text[m_at] != c) return false;
        ++m_at;
        return true;
    }

    bool Peek(char c) {
        Space();
        return m_at < m_text.size() && m_text[m_at] == c;
    }

    // Splits the code point into groups of six bits behind a lead byte that tells the length.
    // U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
    static void AppendUtf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool Hex4(uint32_t& out) {
        // m_at never passes the end of the text, so the subtraction cannot wrap around.
        if (m_text.size() - m_at < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            out <<= 4;
            if (c >= '0' && c <= '9') {
                out |= static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                out |= static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                out |= static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        return true;
    }

    // Reads a quoted string and resolves its escapes. An unescaped control character below 0x20,
    // an unknown escape or a missing closing quote fails. Other bytes are taken as they are,
    // without a check that they form valid UTF-8.
    bool String(std::string& out) {
        if (!Take('"')) return false;
        out.clear();
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_at >= m_text.size()) return false;
            const char e = m_text[m_at++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!Hex4(cp)) return false;
                    if (cp >= 0xD800 && cp < 0xDC00) {
                        uint32_t low = 0;
                        if (m_text.compare(m_at, 2, "\\u") != 0) return false;
                        m_at += 2;
                        if (!Hex4(low) || low < 0xDC00 || low >= 0xE000) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp < 0xE000) {
                        return false;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
            }
        }
        return false;
    }

    // Reads decimal digits only. A sign fails at once for want of a digit; a fraction or exponent
    // is left unread, and Object then fails on it because it expects a comma or a brace.
    bool Number(uint32_t& out) {
        Space();
        const size_t start = m_at;
        uint64_t value = 0;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') {
            value = value * 10 + static_cast<uint64_t>(m_text[m_at++] - '0');
            // Checked after each digit, so value is at most 0xFFFFFFFF before the next
            // multiplication and the 64-bit sum cannot overflow. 4294967295 passes, 4294967296
            // does not.
            if (value > 0xFFFFFFFFu) return false;
        }
        if (m_at == start) return false;
        out = static_cast<uint32_t>(value);
        return true;
    }

    // Calls member with each name once the colon has been consumed; member must read exactly the
    // value that follows, or return false to stop the parse. A trailing comma fails, because
    // another quoted name must come after it.
    template <typename MemberFn>
    bool Object(MemberFn&& member) {
        if (!Take('{')) return false;
        if (Take('}')) return true;
        do {
            std::string name;
            if (!String(name) || !Take(':') || !member(std::move(name))) return false;
        } while (Take(','));
        return Take('}');
    }

    bool ParseValue(Value& value) {
        std::string type;
        bool haveType = false;
        bool haveData = false;
        std::string text;
        uint32_t number = 0;
        bool dataIsNumber = false;
        // "type" and "data" may come in either order, each once, and no other field is accepted.
        // As the data may come first, its form is taken from its first character and compared with
        // the type only after the object ends.
        const bool ok = Object([&](std::string field) {
            if (field == "type" && !haveType) {
                haveType = true;
                return String(type);
            }
            if (field == "data" && !haveData) {
                haveData = true;
                dataIsNumber = !Peek('"');
                return dataIsNumber ? Number(number) : String(text);
            }
            return false;
        });
        if (!ok || !haveType || !haveData) return false;
        if (type == "dword" && dataIsNumber) {
            value = Value::Dword(number);
        } else if (type == "string" && !dataIsNumber) {
            // An odd number of hex digits cannot make whole bytes and is refused. "a7" gives 10 <<
            // 4 | 7 = 167, and an empty string gives a value of no bytes.
            value = Value::String(text);
        } else if (type == "binary" && !dataIsNumber && text.size() % 2 == 0) {
            std::vector<uint8_t> bytes;
            for (size_t i = 0; i < text.size(); i += 2) {
                int high = HexDigit(text[i]);
                int low = HexDigit(text[i + 1]);
                if (high < 0 || low < 0) return false;
                bytes.push_back(static_cast<uint8_t>(high << 4 | low));
            }
            value = Value::Binary(std::move(bytes));
        } else {
            return false;
        }
        return value.data.size() <= kMaxValueData;
    }

    static int HexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string& m_text;
    size_t m_at = 0;
};

// --- files -----------------------------------------------------------------------------------------------

// Run elevated on a user's behalf, the user hive is that user's: their home from the account, never root's
// environment.
std::string HomeConfigFolder() {
    if (const std::optional<proc::Credentials> invoker = proc::InvokingUser()) {
        if (invoker->home.empty() || invoker->home[0] != '/') return {};
        return invoker->home + "/.config";
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
    return {};
}

bool Testing() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_testRoot.has_value();
}

std::string FolderOf(const std::string& path) {
    return path.substr(0, path.find_last_of('/'));
}

// Creates each missing folder from the top down. For "/a/b" the loop stops at 2 and at the end,
// making "/a" and then "/a/b"; starting at 1 skips the leading slash. Folders that exist keep
// their mode.
uint32_t MakeFolders(const std::string& folder, mode_t mode) {
    if (folder.empty()) return win32::kPathNotFound;
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        const std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return LastWin32Error(ErrnoContext::Directory);
    }
    return win32::kSuccess;
}

// Holds the hive's lock file's write lock: open-file-description locks, so threads of one process exclude
// each other as processes do, and the lock dies with its holder.
class HiveLock {
public:
    explicit HiveLock(const std::string& store) {
        // A separate file, because WriteStore replaces the store by a rename. A lock on the store
        // itself would stay with the old file while the next writer locked the new one.
        const std::string path = store + ".lock";
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (m_fd < 0) {
            m_error = LastWin32Error(ErrnoContext::File);
            return;
        }
        // Zeroed start and length cover the whole file, and open-file-description locks require
        // l_pid to be 0.
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        // Blocks until the holder lets go. A signal may interrupt the wait, which then starts
        // again.
        while (::fcntl(m_fd, F_OFD_SETLKW, &lock) != 0) {
            if (errno != EINTR) {
                m_error = LastWin32Error();
                return;
            }
        }
    }
    ~HiveLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    HiveLock(const HiveLock&) = delete;
    HiveLock& operator=(const HiveLock&) = delete;

    uint32_t Error() const { return m_error; }

private:
    int m_fd = -1;
    uint32_t m_error = win32::kSuccess;
};

// Damaged means the content is unusable and the file may be moved aside. Failed means the file
// could not be opened or read, which says nothing about its content, so callers leave it where it
// is and pass the error on.
enum class ReadResult { Ok, Damaged, Failed };

// A missing store is an empty one. Anything but a regular file (a FIFO, a folder) is damaged; the open does
// not block on a FIFO, and nothing is read before the type is known.
ReadResult ReadStore(const std::string& path, Store& store, uint32_t* error) {
    store.clear();
    // A symbolic link in the last place is not followed; the open fails and the result is Failed,
    // not Damaged.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return ReadResult::Ok;
        *error = LastWin32Error(ErrnoContext::File);
        return ReadResult::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        *error = LastWin32Error();
        ::close(fd);
        return ReadResult::Failed;
    }
    // The size is checked before the buffer is allocated, so a huge file costs no memory.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxStoreSize) {
        ::close(fd);
        return ReadResult::Damaged;
    }
    std::string text(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::read(fd, &text[done], text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *error = LastWin32Error();
            ::close(fd);
            return ReadResult::Failed;
        }
        // The file ended sooner than fstat said. The text is cut to what was read and the parser
        // decides; an empty file is damaged, unlike a missing one.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    text.resize(done);
    Parser parser(text);
    if (!parser.ParseStore(store)) {
        store.clear();
        return ReadResult::Damaged;
    }
    return ReadResult::Ok;
}

// Flushes the folder's own entries: fsync on a file does not cover the name that a rename gave it.
uint32_t SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return LastWin32Error();
    const int result = ::fsync(fd);
    ::close(fd);
    return result == 0 ? win32::kSuccess : LastWin32Error();
}

// Readers see either the old store or the complete new one, because the text goes to a temporary
// file that replaces the store in one rename. Call it with the hive's lock held, as
// RemoveStaleTemporaries would otherwise delete the copy. An error from the final folder flush
// comes after the rename, when the new content is already in place.
uint32_t WriteStore(const std::string& path, const Store& store, mode_t mode) {
    static std::atomic<uint32_t> counter{0};
    // Process id and counter keep the name distinct between processes and threads. It must be in
    // the store's folder, as a rename cannot cross file systems, and keep the ".tmp-" part that
    // RemoveStaleTemporaries looks for.
    const std::string temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    const std::string text = Serialize(store);
    // A store that could not be read back is never written.
    if (text.size() > kMaxStoreSize) return kErrorInvalidData;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return LastWin32Error(ErrnoContext::File);
    size_t done = 0;
    uint32_t error = win32::kSuccess;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes written counts as a full disk; going on would loop without progress.
        if (n <= 0) {
            error = n < 0 ? LastWin32Error() : win32::kDiskFull;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // Flushed before the rename, so that after a crash the store's name does not lead to content
    // that never reached the disk.
    if (error == win32::kSuccess && ::fsync(fd) != 0) error = LastWin32Error();
    // Closes after an earlier error too, but keeps the first error.
    if (::close(fd) != 0 && error == win32::kSuccess) error = LastWin32Error();
    if (error == win32::kSuccess && ::rename(temp.c_str(), path.c_str()) != 0) error = LastWin32Error();
    if (error != win32::kSuccess) {
        ::unlink(temp.c_str());
        return error;
    }
    // The rename itself must reach the disk before we call the value stored.
    return SyncFolder(FolderOf(path));
}

// Moves a damaged store aside under a name of its own and records it for TakeDamageReport. False when it
// could not be moved, so that nobody writes over it.
bool SetAside(const std::string& path) {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &utc);
    // The stamp has a resolution of one second, so a taken name gets a suffix: "-1", then "-2", up
    // to "-99". Only an existing name leads to another attempt; other errors end the search at
    // once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string aside = path + ".damaged-" + stamp;
        if (attempt > 0) {
            aside += '-';
            aside += std::to_string(attempt);
        }
        bool moved = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0;
        if (!moved && errno == EINVAL) {
            // Volumes without the no-replace rename: a hard link refuses an existing name as well.
            moved = ::link(path.c_str(), aside.c_str()) == 0 && ::unlink(path.c_str()) == 0;
        }
        if (moved) {
            std::lock_guard<std::mutex> lock(g_lock);
            g_damageReport = aside;
            return true;
        }
        if (errno != EEXIST) return false;
    }
    return false;
}

// Removes the temporary copies of writers that died before their rename. Only under the hive's lock: every
// live writer holds it while its copy exists.
void RemoveStaleTemporaries(const std::string& path) {
    const std::string folder = FolderOf(path);
    // For a store named registry.json the prefix is "registry.json.tmp-", which matches neither
    // the lock file nor stores set aside.
    const std::string prefix = path.substr(folder.size() + 1) + ".tmp-";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    // Names are collected first and removed after the folder is closed, so the listing does not
    // change while it is read. Failures are ignored: a leftover copy is not read as a store.
    std::vector<std::string> stale;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::string_view(entry->d_name).substr(0, prefix.size()) == prefix)
            stale.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    for (const std::string& name : stale) ::unlink((folder + "/" + name).c_str());
}

// While alive, the calling thread's file accesses are made as the user on whose behalf we run elevated
// (file-system ids; the kernel drops root's file capabilities with them), so the user hive's files stay
// that user's and no link of theirs leads root's rights anywhere. Does nothing when we run as ourselves.
class UserFileAccess {
public:
    // After construction Ok() must be checked: the kernel reports no error when it refuses the
    // ids. The machine hive keeps the process's own rights.
    explicit UserFileAccess(Hive hive) {
        if (hive != Hive::CurrentUser) return;
        const std::optional<proc::Credentials> invoker = proc::InvokingUser();
        if (!invoker) return;
        m_changed = true;
        m_oldGid = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(invoker->gid)));
        m_oldUid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(invoker->uid)));
        // setfsuid answers the previous id either way; asking again shows whether it took.
        m_ok = static_cast<uint32_t>(::setfsuid(static_cast<uid_t>(-1))) == invoker->uid &&
               static_cast<uint32_t>(::setfsgid(static_cast<gid_t>(-1))) == invoker->gid;
    }
    ~UserFileAccess() {
        if (!m_changed) return;
        (void)::setfsuid(m_oldUid);
        (void)::setfsgid(m_oldGid);
    }
    UserFileAccess(const UserFileAccess&) = delete;
    UserFileAccess& operator=(const UserFileAccess&) = delete;

    bool Ok() const { return m_ok; }

private:
    bool m_changed = false;
    bool m_ok = true;
    uid_t m_oldUid = 0;
    gid_t m_oldGid = 0;
};

// The machine hive takes root, except under a test root. For the user hive the file system itself
// decides.
bool MayWrite(Hive hive) {
    return hive == Hive::CurrentUser || ::geteuid() == 0 || Testing();
}

// The machine store is readable by everyone so that ordinary users can query it; the user's store
// is for its owner alone.
mode_t FileMode(Hive hive) {
    return hive == Hive::CurrentUser ? 0600 : 0644;
}
mode_t FolderMode(Hive hive) {
    return hive == Hive::CurrentUser ? 0700 : 0755;
}

// Runs a change on the current store under the hive's lock and writes the result when it asks for it.
template <typename ChangeFn>
uint32_t Change(Hive hive, ChangeFn&& change) {
    if (!MayWrite(hive)) return win32::kAccessDenied;
    const std::string path = StorePath(hive);
    if (path.empty()) return win32::kPathNotFound;
    // Must come before the first folder or file is made, so that these belong to the user.
    // Declared before the lock, it also outlives it.
    const UserFileAccess access(hive);
    if (!access.Ok()) return win32::kAccessDenied;
    const uint32_t made = MakeFolders(FolderOf(path), FolderMode(hive));
    if (made != win32::kSuccess) return made;
    HiveLock lock(path);
    if (lock.Error() != win32::kSuccess) return lock.Error();
    RemoveStaleTemporaries(path);
    Store store;
    uint32_t error = win32::kSuccess;
    const ReadResult read = ReadStore(path, store, &error);
    if (read == ReadResult::Failed) return error;
    // Once the damaged file is out of the way, the change goes on with an empty store. If it
    // cannot be moved, nothing is written, so its content is not overwritten.
    if (read == ReadResult::Damaged && !SetAside(path)) return kErrorBadDatabase;
    bool write = false;
    const uint32_t result = change(store, write);
    // Without a change the file is not touched, as when DeleteValue finds nothing.
    if (!write) return result;
    const uint32_t written = WriteStore(path, store, FileMode(hive));
    return written != win32::kSuccess ? written : result;
}

}  // namespace

Value Value::String(const std::string& text) {
    return {kTypeString, std::vector<uint8_t>(text.begin(), text.end())};
}

// Least significant byte first: 0x01020304 is stored as 04 03 02 01.
Value Value::Dword(uint32_t number) {
    return {kTypeDword,
            {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
             static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)}};
}

Value Value::Binary(std::vector<uint8_t> bytes) {
    return {kTypeBinary, std::move(bytes)};
}

// An empty result means that no home folder is known. The inner block releases g_lock before the
// environment and account lookups.
std::string StorePath(Hive hive) {
    {
        std::lock_guard<std::mutex> lock(g_lock);
        if (g_testRoot)
            return *g_testRoot + (hive == Hive::CurrentUser ? "/user" : "/machine") + "/registry.json";
    }
    if (hive == Hive::LocalMachine) return "/etc/veltrane/registry.json";
    const std::string config = HomeConfigFolder();
    return config.empty() ? std::string() : config + "/Veltrane Entertainment/registry.json";
}

// Reads without the lock, which is enough because writers replace the file whole. Answers
// kFileNotFound for a missing store, key or value alike and sets *value only on success.
uint32_t QueryValue(Hive hive, const std::string& key, const std::string& name, Value* value) {
    const std::string path = StorePath(hive);
    if (path.empty()) return win32::kFileNotFound;
    const UserFileAccess access(hive);
    if (!access.Ok()) return win32::kAccessDenied;
    Store store;
    uint32_t error = win32::kSuccess;
    ReadResult read = ReadStore(path, store, &error);
    if (read == ReadResult::Damaged) {
        // Only under the lock: a writer may be between its rename and ours.
        HiveLock lock(path);
        if (lock.Error() != win32::kSuccess) return lock.Error();
        // Another process may have moved or replaced the damaged file while we waited for the
        // lock. Only a file still damaged on this second read is set aside; otherwise the lookup
        // goes on with what is there now.
        read = ReadStore(path, store, &error);
        if (read == ReadResult::Damaged) {
            (void)SetAside(path);
            return kErrorBadDatabase;
        }
    }
    if (read == ReadResult::Failed) return error;
    Key* found = FindKey(store, key);
    Entry* entry = found ? FindValue(*found, name) : nullptr;
    if (entry == nullptr) return win32::kFileNotFound;
    *value = entry->value;
    return win32::kSuccess;
}

// Arguments are checked before Change takes the lock or creates a folder. An existing value is
// replaced together with its type, but key and value keep the spelling they were first stored
// with.
uint32_t SetValue(Hive hive, const std::string& key, const std::string& name, const Value& value) {
    if (key.empty() || key.size() > kMaxKeyName || name.size() > kMaxValueName)
        return win32::kInvalidParameter;
    if (value.data.size() > kMaxValueData ||
        (value.type != kTypeString && value.type != kTypeDword && value.type != kTypeBinary) ||
        (value.type == kTypeDword && value.data.size() != 4)) {
        return kErrorInvalidData;
    }
    return Change(hive, [&](Store& store, bool& write) {
        Key* found = FindKey(store, key);
        if (found == nullptr) {
            store.push_back({key, {}});
            // Taken after push_back, which may move the whole vector and leave earlier pointers
            // invalid.
            found = &store.back();
        }
        if (Entry* entry = FindValue(*found, name)) {
            entry->value = value;
        } else {
            found->values.push_back({name, value});
        }
        write = true;
        return win32::kSuccess;
    });
}

uint32_t DeleteValue(Hive hive, const std::string& key, const std::string& name) {
    return Change(hive, [&](Store& store, bool& write) {
        Key* found = FindKey(store, key);
        Entry* entry = found ? FindValue(*found, name) : nullptr;
        if (entry == nullptr) return win32::kFileNotFound;
        // The pointer's distance from the start of the vector gives the iterator to erase.
        // Removing a value does not move the keys, so found still holds for the next line.
        found->values.erase(found->values.begin() + (entry - found->values.data()));
        if (found->values.empty()) store.erase(store.begin() + (found - store.data()));
        write = true;
        return win32::kSuccess;
    });
}

bool KeyExists(Hive hive, const std::string& key) {
    const UserFileAccess access(hive);
    if (!access.Ok()) return false;
    Store store;
    uint32_t error = win32::kSuccess;
    // False covers a damaged or unreadable store as well as a missing key. Nothing is moved aside
    // here and no lock is taken.
    if (ReadStore(StorePath(hive), store, &error) != ReadResult::Ok) return false;
    return FindKey(store, key) != nullptr;
}

std::optional<std::string> TakeDamageReport() {
    std::lock_guard<std::mutex> lock(g_lock);
    std::optional<std::string> report = std::move(g_damageReport);
    // Needed because a moved-from optional still counts as holding a value; without the reset the
    // next call would return a leftover string.
    g_damageReport.reset();
    return report;
}

// A set root moves both hives below it and lets MayWrite accept the machine hive without root.
// Null brings back the real paths.
void SetRootForTesting(const char* root) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (root == nullptr) {
        g_testRoot.reset();
    } else {
        g_testRoot = root;
    }
}

}  // namespace platform::registry
