/*
 * Describes the product record of the fare policy framework and the section that holds it. The
 * column table maps each of a product's 194 bytes onto an FA702 member, most of them with a report
 * label. The section table adds the code, the title and a heading for each record. Through
 * section(), FA701 locates, lists and prints products, and FileParser and FileExporter read and
 * write them with the same table.
 */
#include "FA702.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = FA702;

// Widths add up to 194: 7+20+4+4+4+4+4+1 reach 48, the fields through applyDate reach 146, and
// after groupPassDiscountRate at 179 come 14 and then 1 member-less bytes. Columns without a
// label, such as titPassReplace or psccsAllowedZones, are read and kept but get no line in a
// report block.
constexpr Column<R> kRecord[] = {
    {{"cardPrefix", Kind::Text, 7}, &R::cardPrefix, " Card Prefix             : "},
    {{"issuerName", Kind::Text, 20}, &R::issuerName, " Issuer Name             : "},
    {{"reloadFeeRate", Kind::Text, 4}, &R::reloadFeeRate, " Reload Fee Rate         : "},
    {{"reloadFeeAmount", Kind::Int, 4}, &R::reloadFeeAmount, " Reload Fee Amnt         : "},
    {{"refundFeeRate", Kind::Text, 4}, &R::refundFeeRate, " Refund Fee Rate         : "},
    {{"refundFeeAmount", Kind::Int, 4}, &R::refundFeeAmount, " Refund Fee Amnt         : "},
    {{"penaltyAmount", Kind::Int, 4}, &R::penaltyAmount, " Penalty Amount          : "},
    {{"controlCode", Kind::Int, 1}, &R::controlCode, " Control Code            : "},
    {{"regionId", Kind::Text, 3}, &R::regionId, " Region Id               : "},
    {{"agencyId", Kind::Text, 3}, &R::agencyId, " Agency Id               : "},
    {{"prodGroupId", Kind::Text, 3}, &R::prodGroupId, " Product Group Id        : "},
    {{"prodDetailId", Kind::Text, 3}, &R::prodDetailId, " Product Detail Id       : "},
    {{"passType", Kind::Text, 1}, &R::passType, " Pass Type               : "},
    {{"passName", Kind::Text, 40}, &R::passName, " Pass Name               : "},
    {{"passTimeUnit", Kind::Text, 1}, &R::passTimeUnit, " Pass Time Unit          : "},
    {{"prodAllowDays", Kind::Text, 3}, &R::prodAllowDays, " Allowed Days            : "},
    {{"prodAllowMin", Kind::Text, 5}, &R::prodAllowMin, " Allowed Minutes         : "},
    {{"discountCode", Kind::Text, 2}, &R::discountCode, " Discount Code           : "},
    {{"allowedTrips", Kind::Text, 3}, &R::allowedTrips, " Allowed Trips           : "},
    {{"expiryPeriod", Kind::Text, 3}, &R::expiryPeriod, " Expiry Period (m)       : "},
    {{"unitPrice", Kind::Int, 4}, &R::unitPrice, " Unit Price              : "},
    {{"zoneType", Kind::Text, 1}, &R::zoneType, " Zone Type               : "},
    {{"allowedZones", Kind::Text, 3}, &R::allowedZones, " Allowed Zones           : "},
    {{"fromZoneId", Kind::Text, 3}, &R::fromZoneId, " From Zone Id            : "},
    {{"toZoneId", Kind::Text, 3}, &R::toZoneId, " To   Zone Id            : "},
    {{"applyDate", Kind::Text, 14}, &R::applyDate, " Apply Date              : "},
    {{"allowedSpecialLineType", Kind::Text, 4}, &R::allowedSpecialLineType, " Allowed Spec Line Type  : "},
    {{"allowedTransType", Kind::Text, 8}, &R::allowedTransType, " Allowed Trans Type      : "},
    {{"saleUnitType", Kind::Text, 1}, &R::saleUnitType, " Sale Unit Type          : "},
    {{"roundTripLimitTime", Kind::Text, 4}, &R::roundTripLimitTime, " Round Trip Limit Time   : "},
    {{"benefitProduct", Kind::Bool, 1}, &R::benefitProduct, " Benefit Product         : "},
    {{"benefitProductBonus", Kind::Text, 3}, &R::benefitProductBonus, " Benefit Product Bonus   : "},
    {{"passAnonymousCard", Kind::Bool, 1}, &R::passAnonymousCard, " Pass Anonymous Card     : "},
    {{"titPassMenuDisplay", Kind::Bool, 1}, &R::titPassMenuDisplay},
    {{"titPassReplace", Kind::Bool, 1}, &R::titPassReplace},
    {{"psccsAllowedZones", Kind::Hex, 2}, &R::psccsAllowedZones},
    {{"acimPassMenuDisplay", Kind::Bool, 1}, &R::acimPassMenuDisplay, " ACIM Pass Menu Disp     : "},
    {{"psccsPassAllowedTime", Kind::Int, 1}, &R::psccsPassAllowedTime},
    {{"countPassAllowedTime", Kind::Int, 1}, &R::countPassAllowedTime, " Count Pass Allowed Time : "},
    {{"groupPass", Kind::Bool, 1}, &R::groupPass, " Group Pass              : "},
    {{"groupPassMinNumber", Kind::Int, 1}, &R::groupPassMinNumber, " Group Pass Min Number   : "},
    {{"groupPassMaxNumber", Kind::Int, 1}, &R::groupPassMaxNumber, " Group Pass Max Number   : "},
    {{"groupPassDiscountRate", Kind::Int, 1}, &R::groupPassDiscountRate, " Group Pass Disc. Rate   : "},
    {{nullptr, Kind::Zero, 14}},
    {{nullptr, Kind::Zero, 1}},
};

// The heading is a format with %02d, so a record numbered 3 opens with --- PRODUCT #03. The
// section's title differs from the description each FA702 carries.
constexpr Section<R> kSection = {"FA702", "Products Table", "--- PRODUCT #%02d --------------------------",
                                 Layout<R>(kRecord)};
// Checks the 194 bytes at compile time, so a width edit that shifts later fields fails the build.
static_assert(Layout<R>(kRecord).size() == 194, "a product is 194 bytes");

} // namespace

// Each record carries its own code and description, not the section's title.
FA702::FA702() : SectionRecord("FA702", "Regional Product IDs") {}

// Returns the one static table; FA701 uses it to locate, list and print products, and the parser
// and exporter below use it too.
const Section<FA702>& FA702::section()
{
    return kSection;
}

// Reads FA702 records through the same section table FA701 uses.
std::vector<std::shared_ptr<FA702>> FileParser::readFA702(File& file)
{
    return kSection.read(file);
}

// Takes the vector by value, which copies the shared pointers, not the records.
void FileExporter::writeFA702(std::ofstream& out, std::vector<std::shared_ptr<FA702>> records)
{
    kSection.write(out, records);
}

} // namespace Backend
