/*
 * Reads a blacklist chunk reply: the base Message takes the body, the layout table fills the
 * header fields from its payload, and the chunk itself becomes the only record. toString dumps the
 * header fields and that record through the same table.
 */
#include "R2015.h"

namespace Backend
{

namespace
{

using M = DownloadLayout::Member<R2015>;

// The widths add up to 164 bytes. Text fields fill the second slot of an entry, and Dec and Int
// fields fill the third, which binds an int member.
constexpr M m_layout[] = {
    {{"servAcctId", Kind::Text, 10}, &R2015::servAcctId},
    {{"samId", Kind::Hex, 8}, &R2015::samId},
    {{"responseCd", Kind::Dec, 2}, nullptr, &R2015::responseCd},
    {{"responseMsg", Kind::Text, 20}, &R2015::responseMsg},
    {{"responseDate", Kind::Text, 14}, &R2015::responseDate},
    {{"fileClass", Kind::Text, 1}, &R2015::fileClass},
    {{"spare", Kind::Text, 1}, &R2015::spare, nullptr, false},
    {{"fileName", Kind::Text, 55}, &R2015::fileName},
    {{"createDate", Kind::Text, 14}, &R2015::createDate},
    {{"versionId", Kind::Text, 14}, &R2015::versionId},
    {{"adptDate", Kind::Text, 14}, &R2015::adptDate},
    {{"totCnt", Kind::Int, 4}, nullptr, &R2015::totCnt},
    {{"downloadControl", Kind::Text, 7}, &R2015::downloadControl},
};

} // namespace

R2015::R2015() : Message(Message::BinaryResponse, "R2015", "1", "0", Buffer()) {}

void R2015::deserialize(const Buffer& body)
{
    Message::deserialize(body);
    // Must follow Message::deserialize, which leaves payload() holding this body.
    DownloadLayout::read(*this, m_layout, payload());
    // assign(1, ...) drops the chunks of earlier replies, so a reused object holds only the latest
    // one.
    records.assign(1, DownloadLayout::readRecord(payload()));
}

std::string R2015::toString() const
{
    return DownloadLayout::dump(*this, m_layout, Message::toString(), "R2015", &records);
}

} // namespace Backend
