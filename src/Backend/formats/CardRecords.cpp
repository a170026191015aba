#include "CardRecords.h"

#include <cstdio>

namespace Backend
{

void CardRecords::push_back(uint64_t card, bool blacklisted)
{
    m_entries.push_back((card & kCard) | (blacklisted ? kFlag : 0));
}

std::string CardRecords::cardId(size_t i) const
{
    const auto card = static_cast<unsigned long long>(m_entries[i] & kCard);
    char text[24];
    const int length = std::snprintf(text, sizeof text, m_cardIds ? "%014llX" : "%09llu", card);
    return std::string(text, static_cast<size_t>(length));
}

} // namespace Backend
