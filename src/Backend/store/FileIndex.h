#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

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
// objects of one versionId (one per copy) are served or held together. Not thread-safe: the
// store guards it with its own mutex.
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

private:
    struct Stored
    {
        std::shared_ptr<OperatingFile> file;
        std::string name;
        // Orders objects of one name as they were first stored.
        uint64_t order = 0;
    };
    // The objects of one versionId of a fileId, one per copy.
    struct Version
    {
        std::vector<Stored> copies;
        bool served = false;
    };
    // The versions of one fileId by versionId, in ascending byte order.
    using Group = std::map<std::string, Version>;
    // Where the object read from a copy is kept.
    struct Place
    {
        std::string fileId;
        std::string versionId;
    };

    // Takes the object read from the copy out of its version; the order it was stored in, and
    // whether it was served.
    void takeOut(const Place& place, const std::string& copy, uint64_t& order, bool& served);
    // Serves the newest versions of the group and holds the others. After one change (whole
    // false) only the newest `served` versions and the one below them can be wrong, so the walk
    // ends at the first version below them that is held; a new keep count walks the whole group.
    void settle(Group& group, Moves& moves, const OperatingFile* added, bool whole = false);
    // Notes each copy of the version as a move to `served`, but the one just added.
    static void moved(const Version& version, size_t newer, bool served, Moves& moves,
                      const OperatingFile* added);
    static bool byName(const Stored* a, const Stored* b);

    size_t m_served;
    std::unordered_map<std::string, Group> m_groups;
    std::unordered_map<std::string, Place> m_copies;
    uint64_t m_stored = 0;
    // The served objects in file-name order, made again when asked after a change.
    mutable Files m_list;
    mutable bool m_listChanged = false;
};

} // namespace Backend
