/*
 * Reads and presents the 63-byte header that the header-and-records kinds share. A column table
 * gives the header's fields in wire order. loadHeader fills `header` from the open file's position
 * through that layout. jsonFrame and writeReport then only read `header`, so loadHeader must run
 * first. The records located after it begin where the header's bytes end.
 */
#include "HeaderRecordsFile.h"

#include "FileExporter.h"
#include "Layout.h"
#include "Log.h"
#include "String.h"

namespace Backend
{

namespace
{

using Header = HeaderRecordsFile::Header;

// Widths add up to 5+1+1+1+1+14+9+14+14+2+1 = 63, so recordCount is the 2-byte Int just before the
// last byte. The last column has no name and no member: it counts toward the size but gives no key
// in Layout::json.
constexpr Column<Header> kHeader[] = {
    {{"messageId", Kind::Text, 5}, &Header::messageId},
    {{"messageVer", Kind::Char, 1}, &Header::messageVer},
    {{"messageRev", Kind::Char, 1}, &Header::messageRev},
    {{"encryptionCode", Kind::Char, 1}, &Header::encryptionCode},
    {{"crcCheckCode", Kind::Char, 1}, &Header::crcCheckCode},
    {{"createDate", Kind::Text, 14}, &Header::createDate},
    {{"deviceId", Kind::Text, 9}, &Header::deviceId},
    {{"versionId", Kind::Text, 14}, &Header::versionId},
    {{"adptDate", Kind::Text, 14}, &Header::adptDate},
    {{"recordCount", Kind::Int, 2}, &Header::recordCount},
    {{nullptr, Kind::Zero, 1}},
};
constexpr Layout<Header> kHeaderLayout(kHeader);
// Checked at compile time, so adding, dropping or resizing a column stops the build instead of
// shifting where the records are located.
static_assert(kHeaderLayout.size() == 63, "the header of a header-and-records file is 63 bytes");

} // namespace

HeaderRecordsFile::HeaderRecordsFile(const std::string& path, const char* code,
                                     const std::string& description)
    : OperatingFile(path, description), m_code(code)
{
}

std::string HeaderRecordsFile::versionId() const
{
    // Empty until loadHeader has run.
    return header.versionId;
}

void HeaderRecordsFile::loadHeader()
{
    // Reads exactly 63 bytes, which leaves the file's position at the first record for
    // Layout::locate. On a shorter file, File::read completes the buffer with zero bytes, so the
    // fields past the end are read from zeros.
    kHeaderLayout.read(header, File::read(kHeaderLayout.size()));
}

nlohmann::ordered_json HeaderRecordsFile::jsonFrame() const
{
    // With ordered_json, assigning a key the base object already holds overwrites its value in
    // place. New keys are appended after the base's members, in this order.
    nlohmann::ordered_json json = OperatingFile::toJson();
    json["createDate"] = header.createDate;
    json["adptDate"] = header.adptDate;
    json["deviceId"] = header.deviceId;
    json["versionId"] = header.versionId;
    return json;
}

bool HeaderRecordsFile::writeReport(const std::string& path,
                                    const std::function<void(std::ostream&, File& copy)>& table) const
{
    // The kind's code is logged before any output is written.
    Log::info("[FileExporter] Exporting %s to : %s", m_code, String::printableName(path).c_str());
    return FileExporter::writeFromCopy(
        path, *this,
        [&](std::ostream& out, File& copy)
        {
            // The title lines come before the table callback runs, so every report opens with the
            // header's fields. recordCount is printed with %u because it is a uint32_t.
            FileExporter::writeTitle(out,
                                     {
                                         String::format(" Description      : %s", description.c_str()),
                                         String::format(" Message ID       : %s", header.messageId.c_str()),
                                         String::format(" Message Ver      : %c", header.messageVer),
                                         String::format(" Message Rev      : %c", header.messageRev),
                                         String::format(" Encryption Code  : %c", header.encryptionCode),
                                         String::format(" CRC Check Code   : %c", header.crcCheckCode),
                                         String::format(" Create Date      : %s", header.createDate.c_str()),
                                         String::format(" Adoption Date    : %s", header.adptDate.c_str()),
                                         String::format(" Create Device Id : %s", header.deviceId.c_str()),
                                         String::format(" Version Id       : %s", header.versionId.c_str()),
                                         String::format(" # of Records     : %u", header.recordCount),
                                     });
            // The kind's table reads its records from the same copy that writeFromCopy supplies.
            // The bool returned comes from writeFromCopy, not from the table.
            table(out, copy);
        });
}

} // namespace Backend
