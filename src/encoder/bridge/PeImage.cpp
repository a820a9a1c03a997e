/*
 * Reads a Windows PE file whole into memory, checks its MZ and PE signatures, and extracts the
 * machine field and the export names. Bytes does every read with bounds checks, and a failed check
 * throws runtime_error with the path in front. Addresses inside the image are turned into file
 * offsets through the section table before the export directory is walked.
 */
#include "encoder/bridge/PeImage.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace keyvane {
namespace {

class Bytes {
  public:
    Bytes(std::string data, std::string path) : data_(std::move(data)), path_(std::move(path)) {}

    // The checks are ordered so the subtraction cannot wrap. With 100 bytes, a uint32_t at offset
    // 98 fails because only 2 bytes remain.
    template <class T> T At(std::size_t offset) const {
        if (offset > data_.size() || data_.size() - offset < sizeof(T))
            Fail("is cut short");
        T value;
        std::memcpy(&value, data_.data() + offset, sizeof value); // the format is little-endian
        return value;
    }
    // The string must end in a NUL inside the file; a name that runs to the end of the file is
    // treated as cut short.
    std::string TextAt(std::size_t offset) const {
        if (offset >= data_.size())
            Fail("is cut short");
        const void* nul = std::memchr(data_.data() + offset, '\0', data_.size() - offset);
        if (!nul)
            Fail("is cut short");
        return std::string(data_.data() + offset, static_cast<const char*>(nul));
    }
    [[noreturn]] void Fail(const char* why) const { throw std::runtime_error(path_ + " " + why); }

  private:
    std::string data_;
    std::string path_;
};

struct Section {
    std::uint32_t VirtualAddress, VirtualSize, RawOffset, RawSize;
};

} // namespace

PeImage PeImage::Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(path + " cannot be read");
    const Bytes b(std::string(std::istreambuf_iterator<char>(in), {}), path);

    if (b.At<std::uint16_t>(0) != 0x5A4D) // "MZ"
        b.Fail("is not a Windows library");
    // The DOS header field at 0x3C holds the file offset of the PE signature.
    const std::uint32_t pe = b.At<std::uint32_t>(0x3C);
    if (b.At<std::uint32_t>(pe) != 0x00004550) // "PE\0\0"
        b.Fail("is not a Windows library");
    PeImage image;
    // The 20-byte file header follows the 4-byte signature: Machine is at +4, the section count at
    // +6 and the optional header size at +20. The optional header therefore starts at +24.
    image.Machine = b.At<std::uint16_t>(pe + 4);
    const std::uint16_t sectionCount = b.At<std::uint16_t>(pe + 6);
    const std::uint16_t optionalSize = b.At<std::uint16_t>(pe + 20);
    const std::size_t optional = pe + 24;
    const std::uint16_t magic = b.At<std::uint16_t>(optional);
    std::size_t directories;
    // The data directories begin 96 bytes into a PE32 optional header and 112 bytes into a PE32+
    // one. Their count is the 32-bit field just before them.
    if (magic == 0x10B)
        directories = optional + 96; // PE32
    else if (magic == 0x20B)
        directories = optional + 112; // PE32+
    else
        b.Fail("has an unknown optional header");
    const std::uint32_t directoryCount = b.At<std::uint32_t>(directories - 4);

    std::vector<Section> sections;
    // The section table starts after the optional header, at its declared size. It holds 40-byte
    // entries with VirtualSize at +8, VirtualAddress at +12, raw size at +16 and raw offset at
    // +20.
    const std::size_t table = optional + optionalSize;
    for (std::size_t i = 0; i < sectionCount; ++i) {
        const std::size_t at = table + i * 40;
        sections.push_back({b.At<std::uint32_t>(at + 12), b.At<std::uint32_t>(at + 8),
                            b.At<std::uint32_t>(at + 20), b.At<std::uint32_t>(at + 16)});
    }
    // Sizes use the larger of the virtual and raw sizes. For a section at address 0x1000 with raw
    // offset 0x400, address 0x1234 maps to file offset 0x634.
    const auto fileOffset = [&](std::uint32_t rva) -> std::size_t {
        for (const Section& s : sections) {
            const std::uint32_t size = std::max(s.VirtualSize, s.RawSize);
            if (rva >= s.VirtualAddress && rva - s.VirtualAddress < size)
                return std::size_t{s.RawOffset} + (rva - s.VirtualAddress);
        }
        b.Fail("has an address outside its sections");
    };

    // The export table is data directory entry 0; with no directories, or a zero address there,
    // Exports stays empty.
    if (directoryCount == 0)
        return image;
    const std::uint32_t exportRva = b.At<std::uint32_t>(directories);
    if (exportRva == 0)
        return image;
    const std::size_t exports = fileOffset(exportRva);
    // In the export directory, +24 holds the number of names and +32 the address of an array of
    // 32-bit name addresses. Each of those points to a NUL-terminated name.
    const std::uint32_t nameCount = b.At<std::uint32_t>(exports + 24);
    const std::size_t names = fileOffset(b.At<std::uint32_t>(exports + 32));
    for (std::uint32_t i = 0; i < nameCount; ++i)
        image.Exports.push_back(b.TextAt(fileOffset(b.At<std::uint32_t>(names + 4 * i))));
    return image;
}

} // namespace keyvane
