/*
 * Declares the fare-set file's record layout and report for the shared header-and-records code,
 * then wires FA605 to FileParser and FileExporter. The column table feeds a Layout, and the cells
 * pick columns from it for the report table. kFormat bundles the code, description, layout and
 * table for the constructor.
 */
#include "FA605.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = FareSetRecord;

// Widths 5+3+3+2+3+3+4+1 give the 24 bytes checked below; the last byte has no member and is
// passed over.
constexpr Column<R> kRecord[] = {
    {{"fareSetId", Kind::Text, 5}, &R::fareSetId},
    {{"prodGroupId", Kind::Text, 3}, &R::prodGroupId},
    {{"prodDetailId", Kind::Text, 3}, &R::prodDetailId},
    {{"discntCd", Kind::Text, 2}, &R::discntCd},
    {{"beginStageCd", Kind::Text, 3}, &R::beginStageCd},
    {{"endStageCd", Kind::Text, 3}, &R::endStageCd},
    {{"salePrc", Kind::Int, 4}, &R::salePrc},
    {{nullptr, Kind::Zero, 1}},
};

// The head is the literal line below, so the cells need no label.
constexpr ReportTable<R>::Cell kCells[] = {
    {nullptr, 12, kRecord[0]}, {nullptr, 12, kRecord[1]}, {nullptr, 12, kRecord[2]},
    {nullptr, 12, kRecord[3]}, {nullptr, 12, kRecord[4]}, {nullptr, 12, kRecord[5]},
    {nullptr, 12, kRecord[6]},
};

constexpr HeaderRecords<R>::Format kFormat = {
    "FA605",
    "Fare Set",
    Layout<R>(kRecord),
    ReportTable<R>("|   # | fareSetId    | prodGroupId  | prodDetailId | discntCd     | beginStageCd "
                   "| endStageCd   | salePrc      |",
                   112, 3, kCells, " Total Entries : "),
};
// Breaks the build if a field width changes without the record size following.
static_assert(Layout<R>(kRecord).size() == 24, "a fare is 24 bytes");

} // namespace

FA605::FA605(const std::string& path) : HeaderRecords(path, kFormat) {}

std::shared_ptr<FA605> FileParser::parseFA605(const std::string& path)
{
    return read<FA605>("FA605", path);
}

bool FileExporter::exportFA605(const std::string& path, std::shared_ptr<FA605> file)
{
    return file && file->writeReport(path);
}

} // namespace Backend
