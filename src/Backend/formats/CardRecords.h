#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

namespace Backend
{

// The entries of a card blacklist, packed into 8 bytes each: a card id of up to 7 bytes or a card
// number of 4, and the blacklisted flag. The texts of an entry are made when it is asked for, so
// a list of millions of cards costs 8 bytes per card and no text.
//
// It reads like a (read-only) std::vector of Record: size(), empty(), indexing, iteration and a
// copy into a std::vector<Record> give Record values made from the packed entry each time.
class CardRecords
{
public:
    struct Record
    {
        std::string cardId;
        bool blacklisted = false;
    };

    // A random-access iterator over Records made on demand. Dereferenced, it makes the Record in
    // itself and hands it out by const reference (so "auto&" and "->" work); the reference lasts
    // until the iterator moves or goes. Its declared reference type is the Record value, so that
    // what copies the iterator to dereference the copy (std::reverse_iterator) gets a value.
    class const_iterator
    {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = const Record*;
        using reference = Record;

        const_iterator() = default;
        const_iterator(const CardRecords* records, size_t index) : m_records(records), m_index(index) {}

        const Record& operator*() const
        {
            m_current = (*m_records)[m_index];
            return m_current;
        }
        const Record* operator->() const { return &**this; }
        Record operator[](difference_type n) const { return (*m_records)[m_index + n]; }
        const_iterator& operator++() { return *this += 1; }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        const_iterator& operator--() { return *this -= 1; }
        const_iterator operator--(int)
        {
            const_iterator before = *this;
            --*this;
            return before;
        }
        const_iterator& operator+=(difference_type n)
        {
            m_index = static_cast<size_t>(static_cast<difference_type>(m_index) + n);
            return *this;
        }
        const_iterator& operator-=(difference_type n) { return *this += -n; }
        friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
        friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
        friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return static_cast<difference_type>(a.m_index) - static_cast<difference_type>(b.m_index);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b)
        {
            return a.m_index == b.m_index;
        }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return !(a == b); }
        friend bool operator<(const const_iterator& a, const const_iterator& b)
        {
            return a.m_index < b.m_index;
        }
        friend bool operator>(const const_iterator& a, const const_iterator& b) { return b < a; }
        friend bool operator<=(const const_iterator& a, const const_iterator& b) { return !(b < a); }
        friend bool operator>=(const const_iterator& a, const const_iterator& b) { return !(a < b); }

    private:
        const CardRecords* m_records = nullptr;
        size_t m_index = 0;
        mutable Record m_current;
    };
    using iterator = const_iterator;
    using value_type = Record;
    using size_type = size_t;

    // Card ids (14 hex digits) when true, card numbers (at least 9 decimal digits) otherwise.
    explicit CardRecords(bool cardIds = false) : m_cardIds(cardIds) {}

    void setCardIds(bool cardIds) { m_cardIds = cardIds; }
    void reserve(size_t count) { m_entries.reserve(count); }
    // The id or number (at most 56 bits) and the flag of the next entry.
    void push_back(uint64_t card, bool blacklisted);

    size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    Record operator[](size_t i) const { return {cardId(i), blacklisted(i)}; }
    // The entry, or std::out_of_range past the end.
    Record at(size_t i) const;
    Record front() const { return (*this)[0]; }
    Record back() const { return (*this)[size() - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    // Every entry as a Record: 8 bytes per card become a text each, so only for small lists.
    operator std::vector<Record>() const { return std::vector<Record>(begin(), end()); }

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
