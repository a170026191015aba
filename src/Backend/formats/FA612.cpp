/*
 * Declares the suburban station file's 278-byte record, and a report whose column order differs
 * from the file's. It also wires FA612 to FileParser and FileExporter. kRecord follows the file's
 * byte order, kCells picks its columns by index in report order, and kFormat hands both to the
 * header-and-records base.
 */
#include "FA612.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = StationRecord;

// Widths 3+1+2+3+5+100+100+40+6+3+3+9+2+1 add up to 278; the final byte has no member.
constexpr Column<R> kRecord[] = {
    {{"regionId", Kind::Text, 3}, &R::regionId},
    {{"trffmeanGroupCd", Kind::Text, 1}, &R::trffmeanGroupCd},
    {{"trffmeanCd", Kind::Text, 2}, &R::trffmeanCd},
    {{"agencyId", Kind::Text, 3}, &R::agencyId},
    {{"stationId", Kind::Text, 5}, &R::stationId},
    {{"stationNm", Kind::Text, 100}, &R::stationNm},
    {{"enStationNm", Kind::Text, 100}, &R::enStationNm},
    {{"ipAdres", Kind::Text, 40}, &R::ipAdres},
    {{"lineId", Kind::Text, 6}, &R::lineId},
    {{"zoneCd", Kind::Text, 3}, &R::zoneCd},
    {{"stageCd", Kind::Text, 3}, &R::stageCd},
    {{"deviceId", Kind::Text, 9}, &R::deviceId},
    {{"fareOrgId", Kind::Text, 2}, &R::fareOrgId},
    {{nullptr, Kind::Zero, 1}},
};
static_assert(Layout<R>(kRecord).size() == 278, "a station is 278 bytes");

// The report puts the two names last, the English one first; the station name is the open last
// column. The head is the literal line below, so the cells need no label.
constexpr ReportTable<R>::Cell kCells[] = {
    {nullptr, 10, kRecord[0]},  {nullptr, 15, kRecord[1]},  {nullptr, 10, kRecord[2]},
    {nullptr, 10, kRecord[3]},  {nullptr, 10, kRecord[4]},  {nullptr, 20, kRecord[7]},
    {nullptr, 10, kRecord[8]},  {nullptr, 10, kRecord[9]},  {nullptr, 10, kRecord[10]},
    {nullptr, 10, kRecord[11]}, {nullptr, 10, kRecord[12]}, {nullptr, 30, kRecord[6]},
    {nullptr, 0, kRecord[5]},
};

// The head is three joined literals whose titles must match kCells' order: station id, then the IP
// address (kRecord[7]), then line to fare organisation, then the two names. Its title reads
// ipAddress though the member is ipAdres.
constexpr HeaderRecords<R>::Format kFormat = {
    "FA612",
    "SUBURBAN Station",
    Layout<R>(kRecord),
    ReportTable<R>(
        "|   # | regionId   | trffmeanGroupCd | trffmeanCd | agencyId   | stationId  | ipAddress          "
        "  | lineId     | zoneCd     | stageCd    | deviceId   | fareOrgId  | enStationNm                "
        "    | stationNm ",
        209, 3, kCells, " Total Entries : "),
};

} // namespace

FA612::FA612(const std::string& path) : HeaderRecords(path, kFormat) {}

std::shared_ptr<FA612> FileParser::parseFA612(const std::string& path)
{
    return read<FA612>("FA612", path);
}

bool FileExporter::exportFA612(const std::string& path, std::shared_ptr<FA612> file)
{
    return file && file->writeReport(path);
}

} // namespace Backend
