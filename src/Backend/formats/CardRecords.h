#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// The entries of a card blacklist, packed into 8 bytes each: a card id of up to 7 bytes or a card
// number of 4, and the blacklisted flag. The texts of an entry are made when it is asked for, so
// a list of millions of cards costs 8 bytes per card and no text.
class CardRecords
{
public:
    struct Record
    {
        std::string cardId;
        bool blacklisted = false;
    };

    // Card ids (14 hex digits) when true, card numbers (at least 9 decimal digits) otherwise.
    explicit CardRecords(bool cardIds = false) : m_cardIds(cardIds) {}

    void setCardIds(bool cardIds) { m_cardIds = cardIds; }
    void reserve(size_t count) { m_entries.reserve(count); }
    // The id or number (at most 56 bits) and the flag of the next entry.
    void push_back(uint64_t card, bool blacklisted);

    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    Record operator[](size_t i) const { return {cardId(i), blacklisted(i)}; }

    std::string cardId(size_t i) const;
    // The card id of entry i written into the text; returns its length (at most 20).
    size_t cardId(size_t i, char* text) const;
    bool blacklisted(size_t i) const { return (m_entries[i] & kFlag) != 0; }

private:
    static constexpr uint64_t kFlag = 1ull << 63;
    static constexpr uint64_t kCard = (1ull << 56) - 1;

    std::vector<uint64_t> m_entries;
    bool m_cardIds;
};

} // namespace Backend
