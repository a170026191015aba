/*
 * Reads an operating file chunk reply, in the same way as the blacklist reply but with the file's
 * link item and version class added. Message::deserialize runs first, the header fields come from
 * the payload by the layout table, and the chunk is kept as the only record, which toString dumps
 * after them.
 */
#include "R2016.h"

namespace Backend
{

namespace
{

using M = DownloadLayout::Member<R2016>;

// The widths add up to 169 bytes. responseCd and totCnt are bound to int members through the third
// slot.
constexpr M m_layout[] = {
    {{"servAcctId", Kind::Text, 10}, &R2016::servAcctId},
    {{"samId", Kind::Hex, 8}, &R2016::samId},
    {{"fileLnkItemId", Kind::Text, 5}, &R2016::fileLnkItemId},
    {{"verClassCd", Kind::Text, 1}, &R2016::verClassCd},
    {{"responseCd", Kind::Dec, 2}, nullptr, &R2016::responseCd},
    {{"responseMsg", Kind::Text, 20}, &R2016::responseMsg},
    {{"responseDate", Kind::Text, 14}, &R2016::responseDate},
    {{"formType", Kind::Text, 1}, &R2016::formType, nullptr, false},
    {{"fileName", Kind::Text, 55}, &R2016::fileName},
    {{"createDate", Kind::Text, 14}, &R2016::createDate},
    {{"versionId", Kind::Text, 14}, &R2016::versionId},
    {{"adptDate", Kind::Text, 14}, &R2016::adptDate},
    {{"totCnt", Kind::Int, 4}, nullptr, &R2016::totCnt},
    {{"downloadControl", Kind::Text, 7}, &R2016::downloadControl},
};

} // namespace

R2016::R2016() : Message(Message::BinaryResponse, "R2016", "1", "0", Buffer()) {}

void R2016::deserialize(const Buffer& body)
{
    Message::deserialize(body);
    DownloadLayout::read(*this, m_layout, payload());
    // Replaces any earlier record, leaving exactly one.
    records.assign(1, DownloadLayout::readRecord(payload()));
}

std::string R2016::toString() const
{
    return DownloadLayout::dump(*this, m_layout, Message::toString(), "R2016", &records);
}

} // namespace Backend
