/*
 * Indexes operating-file copies by fileId and versionId and decides which versions are served: for
 * each fileId, the m_served newest. m_copies maps each copy path to its Place, which names the
 * copy's version and its slot in that version's copies, so a copy read again can be found and
 * moved. store(), serve() and forgetHeld() change the index, and store() and serve() return the
 * moves: copies whose served state changed, each with its count of newer versions. A change notes
 * the first state of each version it touches as edges, and movesOf() reports only those that
 * differ at the end.
 */
#include "FileIndex.h"

#include "OperatingFile.h"

#include <algorithm>
#include <tuple>

namespace Backend
{

FileIndex::FileIndex(size_t served) : m_served(served) {}

FileIndex::Moves FileIndex::store(const std::shared_ptr<OperatingFile>& file)
{
    // Read once here: a kind may take them from its copy's header.
    const std::string fileId = file->fileId();
    const std::string versionId = file->versionId();
    const std::string& copy = file->filepath();
    // The order counts every store call, so among copies of one name the earlier stored sorts
    // first.
    Stored stored{file, file->filename(), ++m_stored};
    m_listChanged = true;
    // The same copy read again takes the place of what was read from it: served or held as that
    // was, until its versionId says otherwise.
    bool wasServed = true;
    Edges edges;
    const auto known = m_copies.find(copy);
    Place* place = nullptr;
    // A copy counts as served before it joins. A new copy joining a served version therefore
    // reports no move, and one joining a held version reports a move to held.
    if (known == m_copies.end())
    {
        place = &m_copies.emplace(copy, Counted<Place>(Place{fileId, versionId})).first->second.in(m_visits);
    }
    else
    {
        place = &known->second.in(m_visits);
        // The same ids read again only swap the new object into the old slot and keep its order;
        // no move is reported.
        if (place->fileId == fileId && place->versionId == versionId && replaced(*place, stored))
            return {};
        // Otherwise the copy leaves its old version first, which may raise an older version to
        // served, and its Place takes the new ids before it joins.
        wasServed = takeOut(*place, stored.order, edges);
        place->fileId = fileId;
        place->versionId = versionId;
    }
    Group& group = m_groups.try_emplace(fileId, m_visits).first->second;
    const bool served = join(group, *place, std::move(stored), edges);
    Moves moves = movesOf(edges, file.get());
    // The copy's own move is added here with its new state, because movesOf skips the added file.
    if (served != wasServed)
        moves.push_back({file, newerThan(group, versionId), served});
    return moves;
}

bool FileIndex::replaced(const Place& place, Stored& stored)
{
    // Of the same version still: nothing moves.
    const auto group = m_groups.find(place.fileId);
    if (group == m_groups.end())
        return false;
    const auto version = group->second.find(place.versionId);
    if (version == group->second.end())
        return false;
    // The new object takes the order of the one it replaces, so sorting by name keeps the copy
    // where it was.
    Stored& old = version->second.in(m_visits).copies.at(place.slot).in(m_visits);
    stored.order = old.order;
    old = std::move(stored);
    return true;
}

bool FileIndex::join(Group& group, Place& place, Stored stored, Edges& edges)
{
    auto version = group.find(place.versionId);
    const bool added = version == group.end();
    if (added)
        version = group.insert(place.versionId);
    Version& joined = version->second.in(m_visits);
    // The slot is the copy's index at the end of the copies; takeOut finds the copy through it.
    place.slot = joined.copies.size();
    joined.copies.emplace_back(std::move(stored));
    // Only a new version can change which versions are served; a copy joining an existing version
    // takes that version's state.
    if (added)
        admit(place.fileId, group, version, edges);
    return joined.served;
}

FileIndex::Moves FileIndex::serve(size_t served)
{
    m_served = served;
    m_listChanged = true;
    Moves moves;
    for (auto& group : m_groups)
    {
        size_t newer = 0;
        // Walks from the newest version down while counting how many are newer. With served 2 and
        // versions a, b, c: c (0 newer) and b (1) are served, and a (2) is held.
        for (auto version = group.second.end(); version != group.second.begin(); ++newer)
        {
            Version& kept = (--version)->second.in(m_visits);
            const bool now = newer < served;
            if (kept.served == now)
                continue;
            kept.served = now;
            moved(kept, newer, moves, nullptr);
        }
    }
    return moves;
}

void FileIndex::forgetHeld(const std::function<bool(const std::string& copy)>& gone)
{
    for (auto copy = m_copies.begin(); copy != m_copies.end();)
    {
        const Place& place = copy->second.in(m_visits);
        const Version* version = versionAt(place);
        // Only copies of held versions are dropped. No served version is promoted, and the cached
        // served list stays valid without setting m_listChanged.
        if (!version || version->served || !gone(copy->first))
        {
            ++copy;
            continue;
        }
        // A held version going leaves the served ones as they are.
        Edges edges;
        uint64_t order = 0;
        // The order and edges are not needed here.
        takeOut(place, order, edges);
        copy = m_copies.erase(copy);
    }
}

FileIndex::Files FileIndex::find(const std::string& fileId, const std::string& versionId) const
{
    Files found;
    const auto group = m_groups.find(fileId);
    if (group == m_groups.end())
        return found;
    std::vector<const Stored*> stored;
    if (versionId.empty())
    {
        // The served versions are the newest ones: from the edge up.
        const size_t versions = group->second.size();
        const size_t served = std::min(m_served, versions);
        // Starts at the rank of the m_served-th newest version, or at the oldest when m_served is
        // at least the count: with 5 versions and m_served 2, ranks 3 and 4.
        for (auto version = group->second.findByOrder(versions - served); version != group->second.end();
             ++version)
            take(version->second.in(m_visits), stored);
    }
    else
    {
        const auto version = group->second.find(versionId);
        // A version asked for by id yields copies only while it is served.
        if (version != group->second.end())
            take(version->second.in(m_visits), stored);
    }
    // Sorting by name, then by store order, gives the same sequence as served().
    std::sort(stored.begin(), stored.end(), byName);
    for (const Stored* copy : stored)
        found.push_back(copy->file);
    return found;
}

FileIndex::Files FileIndex::served() const
{
    // The list is rebuilt only after store() or serve() set m_listChanged.
    if (!m_listChanged)
        return m_list;
    std::vector<const Stored*> stored;
    for (const auto& group : m_groups)
    {
        for (const auto& version : group.second)
            take(version.second.in(m_visits), stored);
    }
    std::sort(stored.begin(), stored.end(), byName);
    m_list.clear();
    m_list.reserve(stored.size());
    for (const Stored* copy : stored)
        m_list.push_back(copy->file);
    m_listChanged = false;
    return m_list;
}

bool FileIndex::serves(const std::shared_ptr<OperatingFile>& file) const
{
    const auto copy = m_copies.find(file->filepath());
    if (copy == m_copies.end())
        return false;
    // The copy's slot holds the object last read from it: one read before is not served.
    const Place& place = copy->second.in(m_visits);
    const Version* version = versionAt(place);
    // The file must be the very object in the slot, not merely one read from the same path.
    return version && version->served && version->copies.at(place.slot).in(m_visits).file == file;
}

std::map<std::string, std::string> FileIndex::newestServed() const
{
    // The newest version of a fileId is served whenever any of its versions is.
    std::map<std::string, std::string> newest;
    for (const auto& group : m_groups)
    {
        // A group goes with its last version: none is empty.
        const auto version = std::prev(group.second.end());
        // With versions kept oldest first, the last is the newest; it is listed with its versionId
        // when served.
        if (version->second.in(m_visits).served)
            newest.emplace(group.first, version->first);
    }
    return newest;
}

const FileIndex::Version* FileIndex::versionAt(const Place& place) const
{
    const auto group = m_groups.find(place.fileId);
    if (group == m_groups.end())
        return nullptr;
    const auto version = group->second.find(place.versionId);
    return version == group->second.end() ? nullptr : &version->second.in(m_visits);
}

bool FileIndex::takeOut(const Place& place, uint64_t& order, Edges& edges)
{
    const auto group = m_groups.find(place.fileId);
    // An unknown group or version counts as served, the same default that store() starts from.
    if (group == m_groups.end())
        return true;
    const auto version = group->second.find(place.versionId);
    if (version == group->second.end())
        return true;
    Version& kept = version->second.in(m_visits);
    const bool served = kept.served;
    std::vector<Counted<Stored>>& copies = kept.copies;
    order = copies.at(place.slot).in(m_visits).order;
    // The slot is removed by moving the last copy into it: copies A, B, C losing slot 0 become C,
    // B, and C's Place gets slot 0.
    if (place.slot + 1 != copies.size())
    {
        copies[place.slot] = std::move(copies.back());
        const std::string& moved = copies[place.slot].in(m_visits).file->filepath();
        m_copies.at(moved).in(m_visits).slot = place.slot;
    }
    copies.pop_back();
    if (copies.empty())
    {
        group->second.erase(version);
        // A served version that is gone leaves a place among the served; promote gives it to the
        // newest held version.
        if (served)
            promote(place.fileId, group->second, edges);
    }
    // A group without versions is dropped, so no kept group is empty.
    if (group->second.empty())
        m_groups.erase(group);
    return served;
}

void FileIndex::admit(const std::string& fileId, Group& group, Group::iterator version, Edges& edges)
{
    Version& added = version->second.in(m_visits);
    const size_t versions = group.size();
    // With no more versions than m_served, every version is served and none is pushed out.
    if (m_served >= versions)
    {
        added.served = true;
        return;
    }
    added.served = newerThan(group, version->first) < m_served;
    if (!added.served)
        return;
    // The version that had the last place among the served ones now has one newer too many.
    const auto edge = group.findByOrder(versions - 1 - m_served);
    // Example: m_served 2, versions a, b, c with b and c served. Adding a newest d makes 4
    // versions, and rank 4 - 1 - 2 = 1 is b, which becomes held.
    Version& pushed = edge->second.in(m_visits);
    // The old state is noted before it changes.
    note(edges, fileId, edge->first, pushed.served);
    pushed.served = false;
}

void FileIndex::promote(const std::string& fileId, Group& group, Edges& edges)
{
    const size_t versions = group.size();
    // With m_served 0 nothing is served, and with more than the remaining versions all already
    // are. Example: m_served 2 and a, b, c left after a served d goes: rank 3 - 2 = 1 raises b.
    if (m_served == 0 || m_served > versions)
        return;
    const auto edge = group.findByOrder(versions - m_served);
    Version& raised = edge->second.in(m_visits);
    note(edges, fileId, edge->first, raised.served);
    raised.served = true;
}

void FileIndex::note(Edges& edges, const std::string& fileId, const std::string& versionId, bool served)
{
    const bool noted =
        std::any_of(edges.begin(), edges.end(),
                    [&](const Edge& edge) { return edge.fileId == fileId && edge.versionId == versionId; });
    // Only the first state of a version within one change is noted, so movesOf compares the end
    // state with the state before the change.
    if (!noted)
        edges.push_back({fileId, versionId, served});
}

FileIndex::Moves FileIndex::movesOf(const Edges& edges, const OperatingFile* added)
{
    // A version may move and move back within one change (a copy read again under another
    // versionId of its fileId): only what differs in the end is a move.
    Moves moves;
    for (const Edge& edge : edges)
    {
        const auto group = m_groups.find(edge.fileId);
        // A version that left the index during this change yields no move.
        if (group == m_groups.end())
            continue;
        const auto version = group->second.find(edge.versionId);
        if (version == group->second.end())
            continue;
        const Version& kept = version->second.in(m_visits);
        if (kept.served != edge.served)
            moved(kept, newerThan(group->second, edge.versionId), moves, added);
    }
    return moves;
}

void FileIndex::moved(const Version& version, size_t newer, Moves& moves, const OperatingFile* added)
{
    for (const auto& copy : version.copies)
    {
        const Stored& stored = copy.in(m_visits);
        // The added file is skipped; store() reports its move itself.
        if (stored.file.get() != added)
            moves.push_back({stored.file, newer, version.served});
    }
}

size_t FileIndex::newerThan(const Group& group, const std::string& versionId)
{
    // Versions are kept oldest first: of a, b, c, c has 0 newer and a has 2.
    return group.size() - 1 - group.orderOfKey(versionId);
}

void FileIndex::take(const Version& version, std::vector<const Stored*>& stored) const
{
    if (!version.served)
        return;
    for (const auto& copy : version.copies)
        stored.push_back(&copy.in(m_visits));
}

bool FileIndex::byName(const Stored* a, const Stored* b)
{
    // Copies with the same name are ordered by when they were stored.
    return std::tie(a->name, a->order) < std::tie(b->name, b->order);
}

} // namespace Backend
