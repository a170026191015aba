/*
 * Keeps each entry as one 64-bit word, the card in its low 56 bits and the flag in bit 63, and
 * turns the card into text only when asked: hex padded to 14 digits for card ids, decimal padded
 * to 9 for card numbers.
 */
#include "CardRecords.h"

#include <stdexcept>

namespace Backend
{

void CardRecords::push_back(uint64_t card, bool blacklisted)
{
    // Bits of the card above 56 are dropped by the mask.
    m_entries.push_back((card & kCard) | (blacklisted ? kFlag : 0));
}

CardRecords::Record CardRecords::at(size_t i) const
{
    if (i >= size())
        throw std::out_of_range("CardRecords::at");
    return (*this)[i];
}

std::string CardRecords::cardId(size_t i) const
{
    char text[24];
    return std::string(text, cardId(i, text));
}

size_t CardRecords::cardId(size_t i, char* text) const
{
    // Written by hand: a blacklist's answer writes millions of them.
    uint64_t card = m_entries[i] & kCard;
    char digits[20];
    size_t count = 0;
    const unsigned base = m_cardIds ? 16 : 10;
    // Digits come out lowest first; the do-while writes at least one, so card 0 still gives "0".
    do
    {
        digits[count++] = "0123456789ABCDEF"[card % base];
        card /= base;
    } while (card != 0);
    const size_t width = m_cardIds ? 14 : 9;
    size_t length = 0;
    // For example, card number 255 gives digits "552", six zeros, then "255": "000000255", length
    // 9.
    for (; length + count < width; ++length)
        text[length] = '0';
    while (count > 0)
        text[length++] = digits[--count];
    return length;
}

} // namespace Backend
