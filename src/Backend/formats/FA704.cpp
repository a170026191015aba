/*
 * Lays out the 120-byte card medium record and routes both the parser's readFA704 and the
 * exporter's writeFA704 through the one kSection built from it.
 */
#include "FA704.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

namespace
{

using R = FA704;

// The seven named columns take 118 bytes (3 + 100 + 4 + 8 + 1 + 1 + 1), and the two unnamed
// one-byte entries bring the record to 120.
constexpr Column<R> kRecord[] = {
    {{"productId", Kind::Text, 3}, &R::productId, " Product Id             : "},
    {{"productName", Kind::Text, 100}, &R::productName, " Product Name           : "},
    {{"salePrice", Kind::Int, 4}, &R::salePrice, " Sale Price             : "},
    {{"applyDate", Kind::Text, 8}, &R::applyDate, " Apply Date             : "},
    {{"cardClass", Kind::Text, 1}, &R::cardClass, " Card Class             : "},
    {{"cardSaleControl", Kind::Int, 1}, &R::cardSaleControl, " Card Sale Control      : "},
    {{"anonReducedProfileValid", Kind::Int, 1}, &R::anonReducedProfileValid, " Anon. Reduced Pro Val  : "},
    {{nullptr, Kind::Zero, 1}},
    {{nullptr, Kind::Zero, 1}},
};

// This heading is three characters longer than those of the other sections.
constexpr Section<R> kSection = {"FA704", "Card Media Table",
                                 "--- CARD MEDIA #%02d --------------------------", Layout<R>(kRecord)};
static_assert(Layout<R>(kRecord).size() == 120, "a card medium is 120 bytes");

} // namespace

FA704::FA704() : SectionRecord("FA704", "Regional Card Product IDs") {}

const Section<FA704>& FA704::section()
{
    return kSection;
}

// Reading starts at the file's current position, so the order in which the caller reads the
// sections decides which bytes this section takes.
std::vector<std::shared_ptr<FA704>> FileParser::readFA704(File& file)
{
    return kSection.read(file);
}

void FileExporter::writeFA704(std::ofstream& out, std::vector<std::shared_ptr<FA704>> records)
{
    kSection.write(out, records);
}

} // namespace Backend
