// Fuzz target: arbitrary patch bytes loaded and applied to a fixed source, and as a bare BSDIFF40 body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/file/FileErrorState.h"
#include "tessary/patch/Patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    static const std::vector<uint8_t> source = [] {
        std::vector<uint8_t> bytes(4096);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + (i >> 5));
        return bytes;
    }();
    // The first two bytes choose the target size, as the archive entry's file size would.
    const uint32_t targetSize = static_cast<uint32_t>(data[0]) << 8 | data[1];
    std::vector<uint8_t> target(targetSize);
    const uint8_t* patch = data + 2;
    const auto patchSize = static_cast<uint32_t>(size - 2);
    std::string message;
    if (auto loaded = Veltrane::Patch::Load(patchSize, patch, &message)) {
        (void)loaded->VerifySource(source.data(), static_cast<uint32_t>(source.size()), &message);
        uint32_t length = 0;
        (void)loaded->GetTransformData(&length);
        (void)loaded->Apply(source.data(), static_cast<uint32_t>(source.size()), target.data(), targetSize);
    }
    (void)Veltrane::ApplyBsdiff40(patchSize, patch, target.data(), targetSize, source.data(),
                                  static_cast<uint32_t>(source.size()));
    Veltrane::File::ClearThreadErrorState();
    return 0;
}
