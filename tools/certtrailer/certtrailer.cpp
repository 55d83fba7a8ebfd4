// Appends a certificate-table trailer to a copy of a program: its entries, then the footer that finds them.
//
// Usage: certtrailer OUTPUT INPUT TYPE=FILE...
// Each TYPE=FILE becomes one entry of that certificate type holding the file's bytes (type 5 is the start-up
// data), padded with zeros to a multiple of 8 bytes as entries of a certificate table are. A trailer that
// INPUT already carries is replaced. OUTPUT keeps INPUT's permissions.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bootstrapper/system/CertificateTable.h"

namespace {

[[noreturn]] void Fail(const std::string& text) {
    std::cerr << "certtrailer: " << text << "\n";
    std::exit(1);
}

std::vector<char> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) Fail("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put32(std::vector<char>& out, uint64_t value) {
    if (value > 0xFFFFFFFFu) Fail("the program is too large for a 32-bit certificate table");
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void Put16(std::vector<char>& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

uint32_t Get32(const char* at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{static_cast<unsigned char>(at[i])} << (8 * i);
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace Bootstrapper;
    if (argc < 4) Fail("usage: certtrailer OUTPUT INPUT TYPE=FILE...");
    const std::filesystem::path output = argv[1];
    const std::filesystem::path input = argv[2];
    std::vector<char> bytes = ReadAll(input);

    // An earlier trailer ends right before its footer at the end of the file.
    if (bytes.size() >= CERTIFICATE_TRAILER_FOOTER_SIZE) {
        const char* footer = bytes.data() + bytes.size() - CERTIFICATE_TRAILER_FOOTER_SIZE;
        if (std::memcmp(footer, CERTIFICATE_TRAILER_MAGIC, sizeof(CERTIFICATE_TRAILER_MAGIC)) == 0) {
            const uint64_t offset = Get32(footer + 8);
            const uint64_t size = Get32(footer + 12);
            if (offset + size + CERTIFICATE_TRAILER_FOOTER_SIZE != bytes.size()) {
                Fail(input.string() + " has a damaged certificate trailer");
            }
            bytes.resize(offset);
        }
    }

    const uint64_t tableOffset = bytes.size();
    for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t equals = arg.find('=');
        if (equals == std::string::npos || equals == 0) Fail("expected TYPE=FILE, got " + arg);
        unsigned long type = 0;
        try {
            size_t used = 0;
            type = std::stoul(arg.substr(0, equals), &used);
            if (used != equals || type > 0xFFFF) throw std::out_of_range("type");
        } catch (const std::exception&) {
            Fail("bad certificate type in " + arg);
        }
        std::vector<char> data = ReadAll(arg.substr(equals + 1));
        while ((data.size() + CERTIFICATE_HEADER_SIZE) % 8 != 0) data.push_back('\0');
        Put32(bytes, data.size() + CERTIFICATE_HEADER_SIZE);
        Put16(bytes, CERTIFICATE_REVISION);
        Put16(bytes, static_cast<uint16_t>(type));
        bytes.insert(bytes.end(), data.begin(), data.end());
    }
    const uint64_t tableSize = bytes.size() - tableOffset;
    bytes.insert(bytes.end(), CERTIFICATE_TRAILER_MAGIC,
                 CERTIFICATE_TRAILER_MAGIC + sizeof(CERTIFICATE_TRAILER_MAGIC));
    Put32(bytes, tableOffset);
    Put32(bytes, tableSize);

    const std::filesystem::path temp = output.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) Fail("cannot write " + temp.string());
    }
    std::error_code ec;
    std::filesystem::permissions(temp, std::filesystem::status(input).permissions(), ec);
    std::filesystem::rename(temp, output, ec);
    if (ec) Fail("cannot rename to " + output.string() + ": " + ec.message());
    return 0;
}
