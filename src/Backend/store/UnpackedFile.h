#pragma once

#include <cstdint>
#include <string>

namespace Backend
{

// A file unpacked from an archive, with what the archive lists for it: the size and CRC-32 that
// the unpacking held its bytes to while it wrote them. A parse compares the copy with them.
struct UnpackedFile
{
    std::string path;
    uint64_t size = 0;
    uint32_t crc = 0;
};

} // namespace Backend
