// Binary patches: a legacy patch (24-byte header) or a chunked patch ("PTCH", "MD5_", "XFRM") turns the
// bytes of a source file into the bytes of its target.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veltrane {

// Four ASCII letters read little-endian.
constexpr uint32_t PatchTag(const char (&text)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(text[0])) |
           static_cast<uint32_t>(static_cast<uint8_t>(text[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(text[3])) << 24;
}

constexpr uint32_t PATCH_TAG_PTCH = PatchTag("PTCH");
constexpr uint32_t PATCH_TAG_MD5 = PatchTag("MD5_");
constexpr uint32_t PATCH_TAG_XFRM = PatchTag("XFRM");
constexpr uint32_t PATCH_TRANSFORM_BSD0 = PatchTag("BSD0");
constexpr uint32_t PATCH_TRANSFORM_BSDP = PatchTag("BSDP");
constexpr uint32_t PATCH_TRANSFORM_COPY = PatchTag("COPY");
constexpr uint32_t PATCH_TRANSFORM_CPOG = PatchTag("CPOG");
constexpr uint32_t PATCH_TRANSFORM_COUP = PatchTag("COUP");

constexpr uint32_t PATCH_LEGACY_HEADER_SIZE = 24;
constexpr uint32_t PATCH_LEGACY_VERSION = 4;
constexpr uint32_t PATCH_BSDIFF_HEADER_SIZE = 32;

// The fixed head of every chunk of a chunked patch.
struct PatchChunkHeader {
    uint32_t tag = 0;
    uint32_t size = 0;
};

// The bytes of one patch: what is available now and a stream that could supply the rest.
class PatchData {
public:
    // Supplies bytes beyond those available; the only stream here answers false.
    class IStream {
    public:
        virtual ~IStream() = default;
        [[nodiscard]] virtual bool Read(uint64_t offset, uint8_t* out, uint64_t size) = 0;
    };

    PatchData(const uint8_t* data, uint64_t size);
    // Makes [offset, offset + size) available; false when it lies beyond what can be had.
    [[nodiscard]] bool MakeAvailable(uint64_t offset, uint64_t size);
    const uint8_t* data() const { return m_data; }
    uint64_t total() const { return m_total; }

private:
    uint64_t m_available = 0;
    const uint8_t* m_data = nullptr;
    uint64_t m_total = 0;  // patches are always given whole and never copied
    IStream* m_stream = nullptr;
};

// One loaded patch.
class Patch {
public:
    virtual ~Patch() = default;
    virtual uint32_t GetSourceSize() const = 0;
    virtual uint32_t GetTargetSize() const = 0;
    virtual uint32_t GetTransformType() const = 0;
    virtual const char* GetName() const = 0;
    virtual const uint8_t* GetTransformData(uint32_t* length) const = 0;
    virtual uint32_t GetHeaderSize() const = 0;
    [[nodiscard]] virtual bool Apply(const uint8_t* source, uint32_t sourceSize, uint8_t* target,
                                     uint32_t targetSize) = 0;
    [[nodiscard]] virtual bool VerifySource(const uint8_t* source, uint32_t sourceSize,
                                            std::string* message) = 0;

    // Recognises the patch; null when it is neither kind. `message`, when given, receives why.
    static std::unique_ptr<Patch> Load(uint32_t patchSize, const uint8_t* patchData,
                                       std::string* message = nullptr);
    // Load, apply and destroy.
    [[nodiscard]] static bool LoadAndApply(const uint8_t* patchData, uint32_t patchSize,
                                           const uint8_t* source, uint32_t sourceSize, uint8_t* target,
                                           uint32_t targetSize);
    // Applies the "XFRM" chunk at `chunk` (`available` bytes of it can be read); pushes 1006 on a transform
    // it cannot apply.
    [[nodiscard]] static bool ApplyTransform(const uint8_t* chunk, uint64_t available, uint8_t* target,
                                             uint32_t targetSize, const uint8_t* source, uint32_t sourceSize);
};

// The signature of `Patch::LoadAndApply`, for the layers that hold it through a pointer.
using PatchLoadAndApplyFunction = bool (*)(const uint8_t* patchData, uint32_t patchSize,
                                           const uint8_t* source, uint32_t sourceSize, uint8_t* target,
                                           uint32_t targetSize);

// Applies a "BSDIFF40" body with uncompressed blocks.
[[nodiscard]] bool ApplyBsdiff40(uint64_t bodySize, const uint8_t* body, uint8_t* target, uint32_t targetSize,
                                 const uint8_t* source, uint32_t sourceSize);

// Unpacks "BSD0" data (u32 output size, then runs). `size` is the packed size in and the unpacked size out;
// the output size is the u32 less `headerAllowance`. False on data that does not unpack whole.
[[nodiscard]] bool UnpackBsd0(const uint8_t* packed, uint64_t* size, uint32_t headerAllowance,
                              std::vector<uint8_t>* out);

// Walks the chunks of `data` from `*position` for the first whose tag is `tag`; leaves `*position` at it.
[[nodiscard]] bool FindPatchChunk(const uint8_t* data, uint64_t dataSize, uint32_t tag, uint64_t* position,
                                  PatchChunkHeader* header);

}  // namespace Veltrane
