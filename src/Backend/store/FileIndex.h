#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RankedTree.h"

class OperatingFile;

namespace Backend
{

// The store's parsed objects, kept by fileId and, within a fileId, by versionId: each object's
// fileId, versionId and file name are read once, as it is stored. Storing an object, finding the
// objects of a fileId and choosing which versions are served touch that fileId's objects only,
// so one more file costs the same however many the store holds; only what lists the whole store
// (the list, the newest versions, a new keep count, forgetting what the clean-up deleted) passes
// over it, once.
//
// Of each fileId the newest versions that the keep count gives are served, the others held; all
// objects of one versionId (one per copy) are served or held together. One change to a fileId (a
// version more or less) moves at most the version at the edge of the served ones: the versions
// of a fileId are kept in a tree that counts, at each node, the versions beneath it, so that the
// edge, and the number of versions newer than any one, is found in as many steps as the tree is
// deep, however many versions the keep count serves. Each copy knows where its object lies, so
// that neither storing a copy again nor asking whether an object is served walks the copies of
// its version. Not thread-safe: the store guards it with its own mutex.
class FileIndex
{
public:
    using Files = std::vector<std::shared_ptr<OperatingFile>>;
    static constexpr size_t kAllVersions = std::numeric_limits<size_t>::max();

    // An object whose serving changed, with the number of newer versions of its fileId.
    struct Move
    {
        std::shared_ptr<OperatingFile> file;
        size_t newer = 0;
        bool served = false;
    };
    using Moves = std::vector<Move>;

    // Serves the newest `served` versions of each fileId (kAllVersions: every one).
    explicit FileIndex(size_t served = kAllVersions);

    FileIndex(const FileIndex&) = delete;
    FileIndex& operator=(const FileIndex&) = delete;

    // Keeps a new object: in place of the one read from the same copy, else beside the others.
    // Returns the objects whose serving changed, the new one among them when it is held at once.
    Moves store(const std::shared_ptr<OperatingFile>& file);
    // Serves the newest `served` versions of every fileId from now on.
    Moves serve(size_t served);
    // Forgets the held objects whose copy the predicate names as gone.
    void forgetHeld(const std::function<bool(const std::string& copy)>& gone);

    // The served objects of the fileId and, when versionId is not empty, of that versionId, in
    // file-name order.
    Files find(const std::string& fileId, const std::string& versionId) const;
    // Every served object, in file-name order (objects of one name in the order they were stored).
    Files served() const;
    // Whether this very object is served.
    bool serves(const std::shared_ptr<OperatingFile>& file) const;
    // The highest versionId served of each fileId, by byte order.
    std::map<std::string, std::string> newestServed() const;

    // How many steps the index has taken since it was made: the versions and objects it read,
    // the versionIds it compared and the versions its trees passed. What one change costs, for
    // the tests that count it.
    uint64_t TEST_visits() const { return m_visits; }

private:
    // What the index keeps of a version or an object, read only through `in`, which counts the
    // read: no step can look into a version or an object without it being counted. The trees
    // of versions count each versionId compared and each version passed; the copies' paths are
    // found by hash.
    template <class T>
    class Counted
    {
    public:
        Counted() = default;
        explicit Counted(T value) : m_value(std::move(value)) {}
        T& in(uint64_t& visits)
        {
            ++visits;
            return m_value;
        }
        const T& in(uint64_t& visits) const
        {
            ++visits;
            return m_value;
        }

    private:
        T m_value{};
    };

    struct Stored
    {
        std::shared_ptr<OperatingFile> file;
        std::string name;
        // Orders objects of one name as they were first stored.
        uint64_t order = 0;
    };
    // The objects of one versionId of a fileId, one per copy, in no particular order.
    struct Version
    {
        std::vector<Counted<Stored>> copies;
        bool served = false;
    };
    // The versions of one fileId by versionId, in ascending byte order; a version's rank and the
    // version of a rank take one descent. Its steps count in the index's visits.
    using Group = RankedTree<Counted<Version>>;
    // Where the object read from a copy is kept: its slot among the copies of its version.
    struct Place
    {
        std::string fileId;
        std::string versionId;
        size_t slot = 0;
    };
    // A version whose serving a change may have moved, and whether it was served before.
    struct Edge
    {
        std::string fileId;
        std::string versionId;
        bool served = false;
    };
    using Edges = std::vector<Edge>;

    // Puts the object in place of the one read from the same copy, in the order that one had,
    // when its version is kept still; whether it did.
    bool replaced(const Place& place, Stored& stored);
    // Adds the object to the version where the place lies, admitting the version when it is new,
    // and notes its slot in the place; whether the version is served.
    bool join(Group& group, Place& place, Stored stored, Edges& edges);
    // The version where the place lies, if it is kept.
    const Version* versionAt(const Place& place) const;
    // Takes the copy's object out of its version, the last copy of the version taking its slot,
    // and the version out of its group when it was its last object; the order the object was
    // stored in, and whether it was served.
    bool takeOut(const Place& place, uint64_t& order, Edges& edges);
    // A new version in the group: served when it is among the newest, pushing the one at the
    // edge out when the served ones were full.
    void admit(const std::string& fileId, Group& group, Group::iterator version, Edges& edges);
    // A served version gone from the group: the newest held one, just below the edge, comes in.
    void promote(const std::string& fileId, Group& group, Edges& edges);
    // Notes the version as one whose serving may have moved, once, with how it was served first.
    static void note(Edges& edges, const std::string& fileId, const std::string& versionId, bool served);
    // The objects of the versions whose serving moved in the end, but the one just added.
    Moves movesOf(const Edges& edges, const OperatingFile* added);
    // Notes each copy of the version as a move to how it is served now, but the one just added.
    void moved(const Version& version, size_t newer, Moves& moves, const OperatingFile* added);
    // The number of versions of the group newer than this one.
    static size_t newerThan(const Group& group, const std::string& versionId);
    // The served objects of the version, appended.
    void take(const Version& version, std::vector<const Stored*>& stored) const;
    static bool byName(const Stored* a, const Stored* b);

    size_t m_served;
    std::unordered_map<std::string, Group> m_groups;
    std::unordered_map<std::string, Counted<Place>> m_copies;
    uint64_t m_stored = 0;
    mutable uint64_t m_visits = 0;
    // The served objects in file-name order, made again when asked after a change.
    mutable Files m_list;
    mutable bool m_listChanged = false;
};

} // namespace Backend
