// Manifest texts from outside: parsing, linking and dumping never read out of bounds, never loop, and every
// file a manifest names stays inside the base folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "foundation/file/FileErrorState.h"
#include "streaming/manifest/ManifestInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Veltrane::Streaming::ManifestInfo;
    std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
    std::memcpy(text.get(), data, size);
    ManifestInfo manifest;
    manifest.m_baseFolder = "/nonexistent-fuzz-base";
    manifest.m_sleep = [](uint32_t) {};
    manifest.m_callback.Cancel();  // nested downloads fail at once
    if (manifest.ReadRemoteText(text.get(), size)) {
        (void)manifest.Link();
        for (const auto& [inode, file] : manifest.m_files) {
            if (file->m_localPath.rfind("/nonexistent-fuzz-base/", 0) != 0) std::abort();
        }
        std::string out;
        manifest.Dump(out);
        (void)manifest.PickServer({});
        for (const auto& [inode, file] : manifest.m_files) (void)manifest.GetFileUrl(inode);
        (void)manifest.ListFiles("/nonexistent-fuzz-base");
        (void)manifest.ListFolders("/nonexistent-fuzz-base");
    }
    Veltrane::File::ClearThreadErrorState();
    return 0;
}
