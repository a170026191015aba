/*
 * Declares the profile-parameter file's 152-byte record and its report table for the shared
 * header-and-records code, and wires FA606 to FileParser and FileExporter through kFormat.
 */
#include "FA606.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = ProfileRecord;

// Widths 3+3+1+40+100+2+2+1 give 152 bytes. The 2-byte ages go into uint32_t members, so
// Column::read narrows the decoded number to 32 bits.
constexpr Column<R> kRecord[] = {
    {{"profileCd", Kind::Text, 3}, &R::profileCd},
    {{"profileGroupCd", Kind::Text, 3}, &R::profileGroupCd},
    {{"profileIdentfctnCd", Kind::Text, 1}, &R::profileIdentfctnCd},
    {{"profileNm", Kind::Text, 40}, &R::profileNm},
    {{"profileGroupNm", Kind::Text, 100}, &R::profileGroupNm},
    // The ages are binary numbers, not digits.
    {{"beginAge", Kind::Int, 2}, &R::beginAge},
    {{"endAge", Kind::Int, 2}, &R::endAge},
    {{nullptr, Kind::Zero, 1}},
};
static_assert(Layout<R>(kRecord).size() == 152, "a profile is 152 bytes");

// The head is the literal line below, so the cells need no label.
constexpr ReportTable<R>::Cell kCells[] = {
    {nullptr, 10, kRecord[0]}, {nullptr, 14, kRecord[1]}, {nullptr, 18, kRecord[2]},
    {nullptr, 30, kRecord[3]}, {nullptr, 30, kRecord[4]}, {nullptr, 8, kRecord[5]},
    {nullptr, 8, kRecord[6]},
};

// The report head is a literal line; unlike FA605, the total label starts with a bar.
constexpr HeaderRecords<R>::Format kFormat = {
    "FA606",
    "Profile Parameter",
    Layout<R>(kRecord),
    ReportTable<R>(
        "|   # | profileCd  | profileGroupCd | profileIdentfctnCd | profileNm                      "
        "| profileGroupNm                 | beginAge | endAge   |",
        146, 3, kCells, "| Total Entries : "),
};

} // namespace

FA606::FA606(const std::string& path) : HeaderRecords(path, kFormat) {}

std::shared_ptr<FA606> FileParser::parseFA606(const std::string& path)
{
    return read<FA606>("FA606", path);
}

// Gives false for a null file; otherwise the result of the file's own report writer.
bool FileExporter::exportFA606(const std::string& path, std::shared_ptr<FA606> file)
{
    return file && file->writeReport(path);
}

} // namespace Backend
