/*
 * Lays out the 332-byte product name record and lets the parser's readFA706 and the exporter's
 * writeFA706 share it through kSection, so the widths that are read are the widths that are
 * reported.
 */
#include "FA706.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = FA706;

// The lines of this block start in the first column, those of the other sections with a blank.
constexpr Column<R> kRecord[] = {
    {{"agencyId", Kind::Text, 3}, &R::agencyId, "Agency Id              : "},
    {{"passType", Kind::Text, 1}, &R::passType, "Pass Type              : "},
    {{"passTypeShortName", Kind::Text, 40}, &R::passTypeShortName, "Pass Type Short Name   : "},
    {{"passTypeFullNameCode", Kind::Text, 10}, &R::passTypeFullNameCode, "Pass Type Full Code    : "},
    {{"prodGroupId", Kind::Text, 3}, &R::prodGroupId, "Product Group Id       : "},
    {{"productGroupName", Kind::Text, 40}, &R::productGroupName, "Product Group Name     : "},
    {{"productGroupFullNameCode", Kind::Text, 10}, &R::productGroupFullNameCode, "Product Group Code     : "},
    {{"prodDetailId", Kind::Text, 3}, &R::prodDetailId, "Product Detail Id      : "},
    {{"prodDetailName", Kind::Text, 40}, &R::prodDetailName, "Product Detail Name    : "},
    {{"prodDetailFullNameCode", Kind::Text, 10}, &R::prodDetailFullNameCode, "Product Detail Code    : "},
    {{"passName", Kind::Text, 40}, &R::passName, "Pass Name              : "},
    {{"passFullName", Kind::Text, 100}, &R::passFullName, "Pass Full Name         : "},
    {{"useYesNo", Kind::Bool, 1}, &R::useYesNo, "Use (yes/no)           : "},
    {{nullptr, Kind::Zero, 30}},
    {{nullptr, Kind::Zero, 1}},
};

// %02d pads the block number to two digits, so a number 3 prints as PRODUCT NAME #03.
constexpr Section<R> kSection = {"FA706", "Product Name Table",
                                 "--- PRODUCT NAME #%02d ---------------------", Layout<R>(kRecord)};
// The named columns total 301 bytes, led by the 100-byte full name and four 40-byte names, and the
// unnamed 30- and 1-byte entries complete the 332. A width change that breaks this sum stops the
// build.
static_assert(Layout<R>(kRecord).size() == 332, "a product name is 332 bytes");

} // namespace

FA706::FA706() : SectionRecord("FA706", "Product Names") {}

const Section<FA706>& FA706::section()
{
    return kSection;
}

std::vector<std::shared_ptr<FA706>> FileParser::readFA706(File& file)
{
    return kSection.read(file);
}

// Appends to a report the caller has already opened; the stream's state is neither checked nor
// returned here, so the caller's finish must catch any failure.
void FileExporter::writeFA706(std::ofstream& out, std::vector<std::shared_ptr<FA706>> records)
{
    kSection.write(out, records);
}

} // namespace Backend
