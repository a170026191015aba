#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Hand-made ZIP archives, entries stored without compression, byte by byte: for the fake back
// office's downloads and for the entries that the "zip" program will not write (symbolic links,
// absolute names, "..", oversized claims, broken checksums).

// One entry of a hand-made archive, stored without compression.
struct ZipEntry
{
    std::string name;
    std::vector<uint8_t> data;
    bool link = false;
    // The unpacked size the archive claims; 0 means the real one.
    uint32_t claimedSize = 0;
    // Writes a wrong CRC-32, so that unzip reports the entry and then fails.
    bool badCrc = false;
};

class ZipWriter
{
public:
    using Bytes = std::vector<uint8_t>;

    static Bytes build(const std::vector<ZipEntry>& entries)
    {
        Bytes out, central;
        for (const auto& entry : entries)
        {
            const uint32_t offset = static_cast<uint32_t>(out.size());
            const uint32_t crc = crc32(entry.data) ^ (entry.badCrc ? 0x5A5A5A5Au : 0u);
            const uint32_t size = static_cast<uint32_t>(entry.data.size());
            const uint32_t claimed = entry.claimedSize ? entry.claimedSize : size;
            put(out, 0x04034b50, 4);
            common(out, crc, size, claimed, entry.name);
            put(out, 0, 2); // extra field length
            out.insert(out.end(), entry.name.begin(), entry.name.end());
            out.insert(out.end(), entry.data.begin(), entry.data.end());

            put(central, 0x02014b50, 4);
            put(central, 0x031E, 2); // made by Unix, version 3.0
            common(central, crc, size, claimed, entry.name);
            put(central, 0, 2); // extra field length
            put(central, 0, 2); // comment length
            put(central, 0, 2); // disk number
            put(central, 0, 2); // internal attributes
            put(central, (entry.link ? 0120777u : 0100644u) << 16, 4);
            put(central, offset, 4);
            central.insert(central.end(), entry.name.begin(), entry.name.end());
        }
        const uint32_t centralOffset = static_cast<uint32_t>(out.size());
        out.insert(out.end(), central.begin(), central.end());
        put(out, 0x06054b50, 4);
        put(out, 0, 4); // disk numbers
        put(out, entries.size(), 2);
        put(out, entries.size(), 2);
        put(out, central.size(), 4);
        put(out, centralOffset, 4);
        put(out, 0, 2); // comment length
        return out;
    }

private:
    static void put(Bytes& out, uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    static void common(Bytes& out, uint32_t crc, uint32_t size, uint32_t claimed, const std::string& name)
    {
        put(out, 10, 2);     // version needed
        put(out, 0, 2);      // flags
        put(out, 0, 2);      // stored
        put(out, 0, 2);      // time
        put(out, 0x5821, 2); // date: 2024-01-01
        put(out, crc, 4);
        put(out, size, 4);
        put(out, claimed, 4);
        put(out, name.size(), 2);
    }

    static uint32_t crc32(const Bytes& data)
    {
        uint32_t crc = 0xFFFFFFFF;
        for (uint8_t byte : data)
        {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    }
};
