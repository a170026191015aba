/*
 * Describes the 115-byte card issuer record column by column and binds that one layout to the
 * parser's readFA703 and the exporter's writeFA703. Reading a section and writing its report block
 * both go through kSection, so they cannot disagree on widths or order.
 */
#include "FA703.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = FA703;

// Columns run in file order, and each gives a name, a kind, a byte width, the member it fills and
// its report label. The two trailing entries have no member and only take up bytes.
constexpr Column<R> kRecord[] = {
    {{"cardPrefix", Kind::Text, 7}, &R::cardPrefix, " Card Prefix            : "},
    {{"issuerName", Kind::Text, 20}, &R::issuerName, " Issuer Name            : "},
    {{"reloadFeeRate", Kind::Text, 4}, &R::reloadFeeRate, " Reload Fee Rate        : "},
    {{"reloadFeeAmount", Kind::Int, 4}, &R::reloadFeeAmount, " Reload Fee Amnt        : "},
    {{"refundFeeRate", Kind::Text, 4}, &R::refundFeeRate, " Refund Fee Rate        : "},
    {{"refundFeeAmount", Kind::Int, 4}, &R::refundFeeAmount, " Refund Fee Amnt        : "},
    {{"penaltyAmount", Kind::Int, 4}, &R::penaltyAmount, " Penalty Amount         : "},
    {{"purchaseFeeRate", Kind::Text, 4}, &R::purchaseFeeRate, " Purchase Fee Rate      : "},
    {{"controlCode", Kind::Int, 1}, &R::controlCode, " Control Code           : "},
    {{"baseFare", Kind::Int, 4}, &R::baseFare, " Base Fare              : "},
    {{"maxReloadAmount", Kind::Int, 4}, &R::maxReloadAmount, " Max Reload Amount      : "},
    {{"minReloadAmount", Kind::Int, 4}, &R::minReloadAmount, " Min Reload Amount      : "},
    {{"reloadUnitsAmount", Kind::Int, 4}, &R::reloadUnitsAmount, " Reload Unit Amount     : "},
    {{"cardMaxBalanace", Kind::Int, 4}, &R::cardMaxBalanace, " Card Max Balance       : "},
    {{"maxRefundAmount", Kind::Int, 4}, &R::maxRefundAmount, " Max Refund Amount      : "},
    {{"applyDate", Kind::Text, 8}, &R::applyDate, " Apply Date             : "},
    {{"expiryPeriod", Kind::Text, 3}, &R::expiryPeriod, " Expiry Period (mon)    : "},
    {{nullptr, Kind::Zero, 27}},
    {{nullptr, Kind::Zero, 1}},
};

// The heading's %02d pads the block number to two digits, so a number 7 prints as CARD ISSUER #07.
constexpr Section<R> kSection = {"FA703", "Card Issuer Table", "--- CARD ISSUER #%02d ----------------------",
                                 Layout<R>(kRecord)};
// The named columns sum to 87 bytes and the two unnamed ones add 27 and 1, giving 115. Changing
// one width without adjusting another stops the build here.
static_assert(Layout<R>(kRecord).size() == 115, "a card issuer is 115 bytes");

} // namespace

FA703::FA703() : SectionRecord("FA703", "Card Issuer List") {}

const Section<FA703>& FA703::section()
{
    return kSection;
}

std::vector<std::shared_ptr<FA703>> FileParser::readFA703(File& file)
{
    return kSection.read(file);
}

void FileExporter::writeFA703(std::ofstream& out, std::vector<std::shared_ptr<FA703>> records)
{
    kSection.write(out, records);
}

} // namespace Backend
