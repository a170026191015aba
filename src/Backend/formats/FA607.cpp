/*
 * Declares the discount file's 241-byte record and its report for the shared header-and-records
 * code, and wires FA607 to FileParser and FileExporter. Every column is text, so rates and ages
 * keep the characters as read. No literal head line is passed to the report table, and the cells
 * carry their own labels.
 */
#include "FA607.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = DiscountRecord;

// Widths 3+50+10+3+50+10+2+2+3+2+2+60+40+1+1+1+1 add up to 241; the last byte has no member and is
// passed over.
constexpr Column<R> kRecord[] = {
    {{"discntProfileCd", Kind::Text, 3}, &R::discntProfileCd},
    {{"discntProfileNm", Kind::Text, 50}, &R::discntProfileNm},
    {{"discntProfileNmCd", Kind::Text, 10}, &R::discntProfileNmCd},
    {{"discntProfileDetailCd", Kind::Text, 3}, &R::discntProfileDetailCd},
    {{"discntProfileDetailNm", Kind::Text, 50}, &R::discntProfileDetailNm},
    {{"discntProfileDetailNmCd", Kind::Text, 10}, &R::discntProfileDetailNmCd},
    {{"fareOrgId", Kind::Text, 2}, &R::fareOrgId},
    {{"discntCd", Kind::Text, 2}, &R::discntCd},
    {{"discntRate", Kind::Text, 3}, &R::discntRate},
    {{"beginAge", Kind::Text, 2}, &R::beginAge},
    {{"endAge", Kind::Text, 2}, &R::endAge},
    {{"discntMultiInfo", Kind::Text, 60}, &R::discntMultiInfo},
    {{"RFU", Kind::Text, 40}, &R::RFU},
    {{"prsnlznTrgetYn", Kind::Text, 1}, &R::prsnlznTrgetYn},
    {{"mltpReloadPosblYn", Kind::Text, 1}, &R::mltpReloadPosblYn},
    {{"useYn", Kind::Text, 1}, &R::useYn},
    {{nullptr, Kind::Zero, 1}},
};
// Keeps kRecord and the record size in step at compile time.
static_assert(Layout<R>(kRecord).size() == 241, "a discount detail is 241 bytes");

// A measured head; the reserved RFU field has no column.
constexpr ReportTable<R>::Cell kCells[] = {
    {"discntProfileCd", 17, kRecord[0]},
    {"discntProfileNm", 50, kRecord[1]},
    {"discntProfileNmCd", 17, kRecord[2]},
    {"discntProfileDetailCd", 23, kRecord[3]},
    {"discntProfileDetailNm", 50, kRecord[4]},
    {"discntProfileDetailNmCd", 23, kRecord[5]},
    {"fareOrgId", 10, kRecord[6]},
    {"discntCd", 10, kRecord[7]},
    {"discntRate", 10, kRecord[8]},
    {"beginAge", 10, kRecord[9]},
    {"endAge", 10, kRecord[10]},
    {"discntMultiInfo", 60, kRecord[11]},
    {"prsnlznTrgetYn", 17, kRecord[13]},
    {"mltpReloadPosblYn", 17, kRecord[14]},
    {"useYn", 4, kRecord[15]},
};

// The cells index kRecord directly, so inserting a column shifts every later index. kRecord[12],
// the RFU field, is read into the record but has no cell.
constexpr HeaderRecords<R>::Format kFormat = {
    "FA607",
    "Discount",
    Layout<R>(kRecord),
    ReportTable<R>(nullptr, 0, 3, kCells, "| Total Entries : "),
};

} // namespace

FA607::FA607(const std::string& path) : HeaderRecords(path, kFormat) {}

std::shared_ptr<FA607> FileParser::parseFA607(const std::string& path)
{
    return read<FA607>("FA607", path);
}

bool FileExporter::exportFA607(const std::string& path, std::shared_ptr<FA607> file)
{
    return file && file->writeReport(path);
}

} // namespace Backend
