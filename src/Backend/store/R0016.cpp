/*
 * Builds the operating file chunk request from one layout table, which fixes each field's wire
 * order, width and member. serialize writes the fields as they stand at each call, so the caller
 * changes them between chunks and resends the same object.
 */
#include "R0016.h"

#include "DownloadLayout.h"

namespace Backend
{

namespace
{

using M = DownloadLayout::Member<R0016>;

// The widths add up to 51 bytes; the trailing unnamed entry has no member and adds 2 bytes of kind
// Zero.
constexpr M m_layout[] = {
    {{"servAcctId", Kind::Text, 10}, &R0016::servAcctId},
    {{"samId", Kind::Hex, 8}, &R0016::samId},
    {{"fileLnkItemId", Kind::Text, 5}, &R0016::fileLnkItemId},
    {{"verClassCd", Kind::Text, 1}, &R0016::verClassCd},
    {{"newReqYn", Kind::Text, 1}, &R0016::newReqYn},
    {{"lastRcvVer", Kind::Text, 14}, &R0016::lastRcvVer},
    {{"lastRcvNum", Kind::Text, 10}, &R0016::lastRcvNum},
    {{nullptr, Kind::Zero, 2}},
};

} // namespace

R0016::R0016() : Message(Message::BinaryRequest, "R0016", "1", "0", Buffer()) {}

Buffer R0016::serialize() const
{
    Buffer content;
    // The content is laid out first and then handed to serializeWith.
    DownloadLayout::write(*this, m_layout, content);
    return serializeWith(content);
}

std::string R0016::toString() const
{
    return DownloadLayout::dump(*this, m_layout, Message::toString(), "R0016", nullptr);
}

} // namespace Backend
