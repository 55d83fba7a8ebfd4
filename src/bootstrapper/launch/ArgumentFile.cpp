// Naming and reading the argument file through the file layer, after its owner and mode are checked.
#include "bootstrapper/launch/ArgumentFile.h"

#include "foundation/file/File.h"
#include "foundation/log/Log.h"
#include "foundation/text/Path.h"
#include "platform/error/Win32Error.h"
#include "platform/fs/TrustedFile.h"

namespace Bootstrapper {

namespace {

constexpr unsigned char UTF8_SIGNATURE[3] = {0xEF, 0xBB, 0xBF};

}  // namespace

std::string GetArgumentFilePath(const std::string& executablePath) {
    const char* begin = executablePath.c_str();
    const char* name = Veltrane::String::GetFileName(begin);
    const char* extension = Veltrane::String::GetExtension(begin, false);
    size_t keep = executablePath.size();
    // Both pointers lie in executablePath's own buffer, so their distance is the length to keep:
    // "/opt/v1.2/Setup.exe" gives "/opt/v1.2/Setup.DEBUG", while ".setup" is kept whole and gives
    // ".setup.DEBUG".
    if (*extension == '.' && extension != name) keep = static_cast<size_t>(extension - begin);
    return executablePath.substr(0, keep) + ARGUMENT_FILE_EXTENSION;
}

bool ReadArgumentFileText(const std::string& path, std::string& text) {
    text.clear();
    if (!Veltrane::File::IsRegularFile(path.c_str())) return false;
    const uint32_t trust = platform::fs::CheckTrustedFile(path.c_str());
    // The refusal is logged, but the caller gets the same false as for a missing file and simply
    // goes on without it.
    if (trust != platform::win32::kSuccess) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
            << "Ignoring argument file " << path
            << ": it or its folder can be changed by another user (error " << trust << ")";
        return false;
    }

    Veltrane::File::StreamRecord* stream = nullptr;
    if (!Veltrane::File::Open(
            path.c_str(),
            Veltrane::File::OPEN_READ | Veltrane::File::OPEN_SHARE_READ | Veltrane::File::OPEN_EXISTING,
            &stream)) {
        return false;
    }
    Veltrane::File::FileInfo info{};
    bool ok = Veltrane::File::GetStreamInfoCopy(stream, &info) && info.size > 0;
    // The limit also keeps the size well inside int32_t, which the length passed to Read is cast
    // to.
    if (ok && info.size > ARGUMENT_FILE_MAX_SIZE) {
        QMCH_LOG(qmch::log::GetMainSource(), qmch::log::LEVEL_WARNING)
            << "Ignoring argument file " << path << ": " << info.size << " bytes is too large";
        ok = false;
    }
    if (ok) {
        // The string must have its full length first, because Read writes straight into its
        // buffer.
        text.resize(static_cast<size_t>(info.size));
        ok = Veltrane::File::Read(static_cast<int32_t>(info.size), stream, text.data());
    }
    // From the successful Open on, no path returns before this point, so the stream is closed even
    // after a failed read. A failed close counts as a failed read.
    if (!Veltrane::File::Close(stream)) ok = false;
    if (!ok) {
        text.clear();
        return false;
    }
    // The bytes are compared as unsigned because a plain char may be signed, which would make 0xEF
    // negative. A file holding just the signature still returns true, with empty text.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == UTF8_SIGNATURE[0] &&
        static_cast<unsigned char>(text[1]) == UTF8_SIGNATURE[1] &&
        static_cast<unsigned char>(text[2]) == UTF8_SIGNATURE[2]) {
        text.erase(0, 3);
    }
    return true;
}

}  // namespace Bootstrapper
