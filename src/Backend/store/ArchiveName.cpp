/*
 * Splits an archive file's name at its dots into the id, version, date and CRC fields, judges
 * whether it follows the downloader's six-field convention, and records why a name cannot be
 * treated as an archive.
 */
#include "ArchiveName.h"

#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <vector>

namespace Backend
{

ArchiveName ArchiveName::parse(const std::string& path)
{
    ArchiveName archive;
    archive.path = path;
    archive.name = Utils::getFilenameFromFilepath(path);
    const std::vector<std::string> fields = String::tokenizeV(archive.name, ".");
    // Missing fields read as empty, so a short name yields empty strings instead of an
    // out-of-range access.
    const auto field = [&](size_t n) { return n < fields.size() ? fields[n] : std::string(); };
    archive.fileId = field(0);
    archive.versionId = field(1);
    archive.adoptionDate = field(2);
    archive.createDate = field(3);
    if (fields.size() >= 6)
        archive.crc = static_cast<uint16_t>(String::toInteger(fields[4], 16) & 0xFFFF);
    const bool hexCrc =
        fields.size() >= 6 && fields[4].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    archive.conventional = hexCrc && fields.size() == 6 &&
                           std::count(archive.name.begin(), archive.name.end(), '.') == 5 &&
                           fields[5] == "dat";
    if (fields.size() < 6)
        archive.notAnArchive = "its name lacks the five fields of an archive's name";
    else if (!hexCrc)
        archive.notAnArchive =
            "its CRC field \"" + String::printableName(fields[4]) + "\" is not hexadecimal";
    return archive;
}

} // namespace Backend
