#include "FileIndex.h"

#include "OperatingFile.h"

#include <algorithm>
#include <iterator>
#include <tuple>

namespace Backend
{

FileIndex::FileIndex(size_t served) : m_served(served) {}

FileIndex::Moves FileIndex::store(const std::shared_ptr<OperatingFile>& file)
{
    // Read once here: a kind may take them from its copy's header.
    const Place place{file->fileId(), file->versionId()};
    const std::string& copy = file->filepath();
    Stored stored{file, file->filename(), ++m_stored};
    Moves moves;
    // The same copy read again takes the place of what was read from it: served or held as that
    // was, until its versionId says otherwise.
    bool wasServed = true;
    const auto known = m_copies.find(copy);
    if (known != m_copies.end())
    {
        const Place old = known->second;
        takeOut(old, copy, stored.order, wasServed);
        known->second = place;
        const auto oldGroup = m_groups.find(old.fileId);
        if (old.fileId != place.fileId && oldGroup != m_groups.end())
            settle(oldGroup->second, moves, nullptr);
    }
    else
    {
        m_copies.emplace(copy, place);
    }
    Group& group = m_groups[place.fileId];
    const auto version = group.try_emplace(place.versionId).first;
    // A new version is held until the group is settled, which serves it when it is among the
    // newest; with every version served it is served at once.
    if (version->second.copies.empty())
        version->second.served = m_served == kAllVersions;
    version->second.copies.push_back(std::move(stored));
    settle(group, moves, file.get());
    if (version->second.served != wasServed)
        moves.push_back({file, static_cast<size_t>(std::distance(std::next(version), group.end())),
                         version->second.served});
    m_listChanged = true;
    return moves;
}

FileIndex::Moves FileIndex::serve(size_t served)
{
    m_served = served;
    Moves moves;
    for (auto& group : m_groups)
        settle(group.second, moves, nullptr, true);
    m_listChanged = true;
    return moves;
}

void FileIndex::forgetHeld(const std::function<bool(const std::string& copy)>& gone)
{
    for (auto copy = m_copies.begin(); copy != m_copies.end();)
    {
        const auto group = m_groups.find(copy->second.fileId);
        const bool held = group != m_groups.end() && !group->second.at(copy->second.versionId).served;
        if (!held || !gone(copy->first))
        {
            ++copy;
            continue;
        }
        uint64_t order = 0;
        bool served = false;
        takeOut(copy->second, copy->first, order, served);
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
    const auto take = [&stored](const Version& version)
    {
        if (!version.served)
            return;
        for (const Stored& copy : version.copies)
            stored.push_back(&copy);
    };
    if (versionId.empty())
    {
        for (const auto& version : group->second)
            take(version.second);
    }
    else
    {
        const auto version = group->second.find(versionId);
        if (version != group->second.end())
            take(version->second);
    }
    std::sort(stored.begin(), stored.end(), byName);
    for (const Stored* copy : stored)
        found.push_back(copy->file);
    return found;
}

FileIndex::Files FileIndex::served() const
{
    if (!m_listChanged)
        return m_list;
    std::vector<const Stored*> stored;
    for (const auto& group : m_groups)
    {
        for (const auto& version : group.second)
        {
            if (!version.second.served)
                continue;
            for (const Stored& copy : version.second.copies)
                stored.push_back(&copy);
        }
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
    const Version& version = m_groups.at(copy->second.fileId).at(copy->second.versionId);
    return version.served && std::any_of(version.copies.begin(), version.copies.end(),
                                         [&](const Stored& stored) { return stored.file == file; });
}

std::map<std::string, std::string> FileIndex::newestServed() const
{
    std::map<std::string, std::string> newest;
    for (const auto& group : m_groups)
    {
        const auto version = std::find_if(group.second.rbegin(), group.second.rend(),
                                          [](const auto& version) { return version.second.served; });
        if (version != group.second.rend())
            newest.emplace(group.first, version->first);
    }
    return newest;
}

void FileIndex::takeOut(const Place& place, const std::string& copy, uint64_t& order, bool& served)
{
    const auto group = m_groups.find(place.fileId);
    if (group == m_groups.end())
        return;
    const auto version = group->second.find(place.versionId);
    if (version == group->second.end())
        return;
    std::vector<Stored>& copies = version->second.copies;
    const auto same = std::find_if(copies.begin(), copies.end(),
                                   [&](const Stored& stored) { return stored.file->filepath() == copy; });
    if (same == copies.end())
        return;
    order = same->order;
    served = version->second.served;
    copies.erase(same);
    if (copies.empty())
        group->second.erase(version);
    if (group->second.empty())
        m_groups.erase(group);
    m_listChanged = true;
}

void FileIndex::settle(Group& group, Moves& moves, const OperatingFile* added, bool whole)
{
    // Every version is served as it comes.
    if (!whole && m_served == kAllVersions)
        return;
    size_t newer = 0;
    for (auto version = group.rbegin(); version != group.rend(); ++version, ++newer)
    {
        const bool served = newer < m_served;
        // Below the newest, the first version held ends the walk: all below it are held.
        if (!whole && !served && !version->second.served)
            return;
        if (version->second.served != served)
        {
            version->second.served = served;
            moved(version->second, newer, served, moves, added);
        }
    }
}

void FileIndex::moved(const Version& version, size_t newer, bool served, Moves& moves,
                      const OperatingFile* added)
{
    for (const Stored& copy : version.copies)
    {
        if (copy.file.get() != added)
            moves.push_back({copy.file, newer, served});
    }
}

bool FileIndex::byName(const Stored* a, const Stored* b)
{
    return std::tie(a->name, a->order) < std::tie(b->name, b->order);
}

} // namespace Backend
