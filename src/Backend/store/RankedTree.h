#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

namespace Backend
{

// Values by text key in ascending byte order, in a balanced tree whose nodes count the nodes
// beneath them: the rank of a key, and the entry of a rank, take one descent. Every step the tree
// takes is counted in the counter it is given: each comparison of two keys, each node passed on a
// descent by rank, each move of an iterator from one entry to the next. Nothing can pass over its
// entries, by value or by key, without being counted, so that what one use of it costs is known
// whole. Not thread-safe.
template <class Value>
class RankedTree
{
    // Compares two keys, counting the comparison.
    struct Less
    {
        uint64_t* steps;
        bool operator()(const std::string& a, const std::string& b) const
        {
            ++*steps;
            return a < b;
        }
    };

    // Keeps at each node the number of nodes beneath it and itself. The tree calls `operator()`
    // whenever a node's children change, and gives the node accessors.
    template <class NodeConstIterator, class NodeIterator, class Compare, class Allocator>
    class Ranks
    {
    public:
        using metadata_type = size_t;

        // The entry of the rank, below the size; counts each node passed.
        typename NodeIterator::value_type entryOfRank(size_t rank)
        {
            uint64_t& steps = *get_cmp_fn().steps;
            const NodeIterator end = node_end();
            NodeIterator node = node_begin();
            for (;;)
            {
                ++steps;
                const NodeIterator left = node.get_l_child();
                const size_t below = left == end ? 0 : left.get_metadata();
                if (rank == below)
                    return *node;
                if (rank < below)
                {
                    node = left;
                }
                else
                {
                    rank -= below + 1;
                    node = node.get_r_child();
                }
            }
        }

        // The number of keys below this one; counts each node passed and, through the
        // comparator, each comparison.
        size_t rankOfKey(const std::string& key)
        {
            Compare& less = get_cmp_fn();
            const NodeIterator end = node_end();
            size_t rank = 0;
            for (NodeIterator node = node_begin(); node != end;)
            {
                ++*less.steps;
                const NodeIterator left = node.get_l_child();
                const size_t below = left == end ? 0 : left.get_metadata();
                const std::string& at = (*node)->first;
                if (less(key, at))
                {
                    node = left;
                }
                else if (less(at, key))
                {
                    rank += below + 1;
                    node = node.get_r_child();
                }
                else
                {
                    return rank + below;
                }
            }
            return rank;
        }

    protected:
        void operator()(NodeIterator node, NodeConstIterator end) const
        {
            const NodeIterator left = node.get_l_child();
            const NodeIterator right = node.get_r_child();
            const size_t count =
                1 + (left == end ? 0 : left.get_metadata()) + (right == end ? 0 : right.get_metadata());
            const_cast<size_t&>(node.get_metadata()) = count;
        }

        virtual NodeConstIterator node_begin() const = 0;
        virtual NodeIterator node_begin() = 0;
        virtual NodeConstIterator node_end() const = 0;
        virtual NodeIterator node_end() = 0;
        virtual Compare& get_cmp_fn() = 0;
        virtual ~Ranks() = default;
    };

    using Tree = __gnu_pbds::tree<std::string, Value, Less, __gnu_pbds::rb_tree_tag, Ranks>;

    // An iterator of the tree that counts each move.
    template <class Base>
    class Walk
    {
    public:
        using iterator_category = std::bidirectional_iterator_tag;
        using value_type = typename std::iterator_traits<Base>::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = decltype(*std::declval<Base>());
        using pointer = decltype(std::declval<Base>().operator->());

        Walk() = default;
        Walk(Base at, uint64_t* steps) : m_at(at), m_steps(steps) {}
        // A walk over the entries read-only.
        template <class Other>
        Walk(const Walk<Other>& other) : m_at(other.m_at), m_steps(other.m_steps)
        {
        }

        reference operator*() const { return *m_at; }
        pointer operator->() const { return m_at.operator->(); }
        Walk& operator++()
        {
            ++*m_steps;
            ++m_at;
            return *this;
        }
        Walk& operator--()
        {
            ++*m_steps;
            --m_at;
            return *this;
        }
        bool operator==(const Walk& other) const { return m_at == other.m_at; }
        bool operator!=(const Walk& other) const { return m_at != other.m_at; }

    private:
        template <class>
        friend class Walk;
        friend class RankedTree;

        Base m_at;
        uint64_t* m_steps = nullptr;
    };

public:
    using iterator = Walk<typename Tree::iterator>;
    using const_iterator = Walk<typename Tree::const_iterator>;

    // Counts its steps in `steps`, which outlives the tree.
    explicit RankedTree(uint64_t& steps) : m_tree(Less{&steps}), m_steps(&steps) {}

    size_t size() const { return m_tree.size(); }
    bool empty() const { return m_tree.empty(); }

    iterator begin() { return {m_tree.begin(), m_steps}; }
    iterator end() { return {m_tree.end(), m_steps}; }
    const_iterator begin() const { return {m_tree.begin(), m_steps}; }
    const_iterator end() const { return {m_tree.end(), m_steps}; }

    iterator find(const std::string& key) { return {m_tree.find(key), m_steps}; }
    const_iterator find(const std::string& key) const { return {m_tree.find(key), m_steps}; }
    // The entry of the key, made with a default value when the tree has none.
    iterator insert(const std::string& key)
    {
        return {m_tree.insert(std::make_pair(key, Value())).first, m_steps};
    }
    void erase(iterator entry) { m_tree.erase(entry.m_at); }

    // The entry with `rank` keys below it; end() when there are not that many.
    iterator findByOrder(size_t rank)
    {
        return rank < size() ? iterator{m_tree.entryOfRank(rank), m_steps} : end();
    }
    const_iterator findByOrder(size_t rank) const { return const_cast<RankedTree*>(this)->findByOrder(rank); }
    // The number of keys below this one.
    size_t orderOfKey(const std::string& key) const { return const_cast<Tree&>(m_tree).rankOfKey(key); }

private:
    Tree m_tree;
    uint64_t* m_steps;
};

} // namespace Backend
