/*
 * Builds the card blacklist chunk request: one layout table gives each field's wire order, fixed
 * width and member, and both serialize and toString read that table, so the bytes sent and the
 * dump always agree.
 */
#include "R0015.h"

#include "DownloadLayout.h"

namespace Backend
{

namespace
{

using M = DownloadLayout::Member<R0015>;

// The widths add up to 47 bytes; the last entry has no name or member and only adds 3 bytes of
// kind Zero.
constexpr M m_layout[] = {
    {{"servAcctId", Kind::Text, 10}, &R0015::servAcctId},
    {{"samId", Kind::Hex, 8}, &R0015::samId},
    {{"fileClass", Kind::Text, 1}, &R0015::fileClass},
    {{"newReqYn", Kind::Text, 1}, &R0015::newReqYn},
    {{"lastRcvVer", Kind::Text, 14}, &R0015::lastRcvVer},
    {{"lastRcvNum", Kind::Text, 10}, &R0015::lastRcvNum},
    {{nullptr, Kind::Zero, 3}},
};

} // namespace

R0015::R0015() : Message(Message::BinaryRequest, "R0015", "1", "0", Buffer()) {}

Buffer R0015::serialize() const
{
    Buffer content;
    DownloadLayout::write(*this, m_layout, content);
    return serializeWith(content);
}

std::string R0015::toString() const
{
    // nullptr because a request carries no records to dump.
    return DownloadLayout::dump(*this, m_layout, Message::toString(), "R0015", nullptr);
}

} // namespace Backend
