#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Hand-made ZIP archives, byte by byte: for the fake back office's downloads and for the
// archives that the "zip" program will not write (symbolic links, absolute names, "..",
// oversized claims, broken checksums, encrypted flags, unknown methods, local headers that
// disagree with the central directory, zip64 records).

// One entry of a hand-made archive, stored without compression unless asked.
struct ZipEntry
{
    std::string name;
    std::vector<uint8_t> data;
    bool link = false;
    // The unpacked size the archive claims; 0 means the real one.
    uint32_t claimedSize = 0;
    // Writes a wrong CRC-32.
    bool badCrc = false;
    // Deflates the data (method 8).
    bool deflated = false;
    // The method written, when not that of the data (stored or deflated).
    int method = -1;
    // Sets the flag of an encrypted entry; the data stays as it is.
    bool encrypted = false;
    std::string comment{};
    // The Unix mode written, when not that of a file (0100644) or a link (0120777).
    uint32_t mode = 0;
    // The name and the unpacked size that the local header gives, when they are to differ from
    // those of the central directory.
    std::string localName{};
    uint32_t localSize = 0;
    // Extra fields of the central directory's record, as their bytes.
    std::string extra{};
    // Leaves the checksum and the sizes out of the local header and writes them in a data
    // descriptor after the content, as a writer that streams does.
    bool dataDescriptor = false;
};

// What a hand-made archive holds besides its entries.
struct ZipOptions
{
    // Zip64 records: 64-bit sizes and offsets, an end record and its locator.
    bool zip64 = false;
    std::string comment{};
    // The disk fields of the zip64 records, all 0 in an archive of one disk: the locator's disk
    // of the end record, and the end record's own disk and that of its directory.
    uint32_t locatorDisk = 0;
    uint32_t recordDisk = 0;
    uint32_t directoryDisk = 0;
    // Written as made by MS-DOS, with these attributes, for the entries whose mode is not given
    // (0x10: a folder); -1 for Unix modes.
    int64_t dosAttributes = -1;
};

class ZipWriter
{
public:
    using Bytes = std::vector<uint8_t>;

    static Bytes build(const std::vector<ZipEntry>& entries, const ZipOptions& options = {})
    {
        Bytes out, central;
        for (const auto& entry : entries)
        {
            const uint64_t offset = out.size();
            const Bytes content = entry.deflated ? deflate(entry.data) : entry.data;
            Header header;
            header.flags = (entry.encrypted ? 1 : 0) | (entry.dataDescriptor ? 8 : 0);
            header.method = entry.method >= 0 ? entry.method : entry.deflated ? 8 : 0;
            header.crc = crc32(entry.data) ^ (entry.badCrc ? 0x5A5A5A5Au : 0u);
            header.compressed = content.size();
            header.size = entry.claimedSize ? entry.claimedSize : entry.data.size();
            Header local = header;
            local.size = entry.localSize ? entry.localSize : header.size;
            if (entry.dataDescriptor)
                local.crc = local.compressed = local.size = 0;
            const std::string localName = entry.localName.empty() ? entry.name : entry.localName;
            const Bytes localExtra = options.zip64 ? zip64Field({local.size, local.compressed}) : Bytes();
            put(out, 0x04034b50, 4);
            common(out, local, localName, options.zip64);
            put(out, localExtra.size(), 2);
            append(out, localName);
            out.insert(out.end(), localExtra.begin(), localExtra.end());
            out.insert(out.end(), content.begin(), content.end());
            if (entry.dataDescriptor)
                descriptor(out, header, options.zip64);

            put(central, 0x02014b50, 4);
            const bool dos = options.dosAttributes >= 0 && entry.mode == 0 && !entry.link;
            put(central, dos ? 0x0014 : 0x031E, 2); // made by MS-DOS 2.0 or Unix 3.0
            common(central, header, entry.name, options.zip64);
            Bytes extra = options.zip64 ? zip64Field({header.size, header.compressed, offset}) : Bytes();
            extra.insert(extra.end(), entry.extra.begin(), entry.extra.end());
            put(central, extra.size(), 2);
            put(central, entry.comment.size(), 2);
            put(central, 0, 2); // disk number
            put(central, 0, 2); // internal attributes
            if (dos)
                put(central, static_cast<uint64_t>(options.dosAttributes), 4);
            else
                put(central,
                    static_cast<uint64_t>(entry.mode   ? entry.mode
                                          : entry.link ? 0120777u
                                                       : 0100644u)
                        << 16,
                    4);
            put(central, options.zip64 ? 0xFFFFFFFF : offset, 4);
            append(central, entry.name);
            central.insert(central.end(), extra.begin(), extra.end());
            append(central, entry.comment);
        }
        const uint64_t centralOffset = out.size();
        out.insert(out.end(), central.begin(), central.end());
        if (options.zip64)
            zip64End(out, entries.size(), central.size(), centralOffset, options);
        put(out, 0x06054b50, 4);
        put(out, 0, 4); // disk numbers
        put(out, options.zip64 ? 0xFFFF : entries.size(), 2);
        put(out, options.zip64 ? 0xFFFF : entries.size(), 2);
        put(out, options.zip64 ? 0xFFFFFFFF : central.size(), 4);
        put(out, options.zip64 ? 0xFFFFFFFF : centralOffset, 4);
        put(out, options.comment.size(), 2);
        append(out, options.comment);
        return out;
    }

    // An archive of that many stored one-byte entries whose names have that many bytes: folders
    // of 255 bytes each (the longest name a folder may have), then the entry's own name.
    static Bytes longNames(int entries, size_t nameBytes)
    {
        std::string folders;
        while (nameBytes - folders.size() > 255)
            folders += std::string(255, 'f') + "/";
        std::vector<ZipEntry> listed;
        for (int i = 0; i < entries; ++i)
        {
            std::string number = std::to_string(i);
            std::string name = folders + std::string(6 - std::min<size_t>(6, number.size()), '0') + number;
            name.resize(nameBytes, 'n');
            listed.push_back({name, {'x'}});
        }
        return build(listed);
    }

    // The data deflated as a ZIP entry holds it: raw, without zlib's header.
    static Bytes deflate(const Bytes& data)
    {
        z_stream stream{};
        deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        Bytes out(deflateBound(&stream, data.size()));
        stream.next_in = const_cast<Bytes::value_type*>(data.data());
        stream.avail_in = static_cast<uInt>(data.size());
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        ::deflate(&stream, Z_FINISH);
        out.resize(stream.total_out);
        deflateEnd(&stream);
        return out;
    }

private:
    struct Header
    {
        uint16_t flags = 0;
        uint16_t method = 0;
        uint32_t crc = 0;
        uint64_t compressed = 0;
        uint64_t size = 0;
    };

    static void put(Bytes& out, uint64_t value, int width)
    {
        for (int i = 0; i < width; ++i)
            out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }

    static void append(Bytes& out, const std::string& text)
    {
        out.insert(out.end(), text.begin(), text.end());
    }

    static void common(Bytes& out, const Header& header, const std::string& name, bool zip64)
    {
        put(out, zip64 ? 45 : 10, 2); // version needed
        put(out, header.flags, 2);
        put(out, header.method, 2);
        put(out, 0, 2);      // time
        put(out, 0x5821, 2); // date: 2024-01-01
        put(out, header.crc, 4);
        put(out, zip64 ? 0xFFFFFFFF : header.compressed, 4);
        put(out, zip64 ? 0xFFFFFFFF : header.size, 4);
        put(out, name.size(), 2);
    }

    static void descriptor(Bytes& out, const Header& header, bool zip64)
    {
        put(out, 0x08074b50, 4);
        put(out, header.crc, 4);
        put(out, header.compressed, zip64 ? 8 : 4);
        put(out, header.size, zip64 ? 8 : 4);
    }

    // The zip64 extra field with the 64-bit values.
    static Bytes zip64Field(const std::vector<uint64_t>& values)
    {
        Bytes field;
        put(field, 0x0001, 2);
        put(field, 8 * values.size(), 2);
        for (uint64_t value : values)
            put(field, value, 8);
        return field;
    }

    static void zip64End(Bytes& out, uint64_t entries, uint64_t size, uint64_t offset,
                         const ZipOptions& options)
    {
        const uint64_t record = out.size();
        put(out, 0x06064b50, 4);
        put(out, 44, 8); // size of the rest of the record
        put(out, 45, 2); // made by
        put(out, 45, 2); // version needed
        put(out, options.recordDisk, 4);
        put(out, options.directoryDisk, 4);
        put(out, entries, 8);
        put(out, entries, 8);
        put(out, size, 8);
        put(out, offset, 8);
        put(out, 0x07064b50, 4);
        put(out, options.locatorDisk, 4);
        put(out, record, 8);
        put(out, 1, 4); // disks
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
