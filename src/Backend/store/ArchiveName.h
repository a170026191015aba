#pragma once

#include <cstdint>
#include <string>

namespace Backend
{

// The fields of an archive's file name, read once: the downloader stores each archive as
// "<fileId>.<versionId>.<adoptionDate>.<createDate>.<CRC>.dat". Only the file name counts, so a
// dot in a directory name never shifts a field.
struct ArchiveName
{
    std::string path;
    // The text after the last slash or backslash of the path.
    std::string name;
    std::string fileId;
    std::string versionId;
    std::string adoptionDate;
    std::string createDate;
    // Field 4 read as hexadecimal when the name has six fields or more, else 0.
    uint16_t crc = 0;
    // Whether the name has exactly the six fields of the convention, none empty, the CRC in hex
    // and the extension "dat": only such a file is the store's own to delete.
    bool conventional = false;
    // Why the name is not one to check and unpack: it lacks the five fields before the extension,
    // or its CRC field is not hexadecimal. "" when it is.
    std::string notAnArchive;

    static ArchiveName parse(const std::string& path);
};

} // namespace Backend
