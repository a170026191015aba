#include "FileManager.h"

#include "ArchiveName.h"
#include "Clock.h"
#include "Config.h"
#include "RegularFile.h"
#include "String.h"
#include "Unpacker.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

// The store's clean-up: surplus archive versions with their copies, at start and on the idle
// timer, and the stage and export folders at every start.
namespace Backend
{

void FileManager::cleanup()
{
    const double start = Clock::millis();
    const int keep = keepCount();
    // Without a keep count nothing is deleted: said once for each value, not at every tick.
    if (keep <= 0 && m_noCleanupNamed == keep)
        return;
    std::list<std::string> archives = Utils::listFiles(storagePath(), "*.dat");
    // Only the store's own archives: the folder may hold other files that end in ".dat", and what
    // is not a regular file is left in place (the scan names it).
    archives.remove_if(
        [](const std::string& path)
        { return !ArchiveName::parse(path).conventional || !RegularFile::notRegular(path).empty(); });
    log(Log::Info, "Cleaning-up old operating files (keepCount=%d, lastCleanup=%s)", keep,
        m_lastCleanup.toString("%Y-%m-%d %H:%M:%S").c_str());
    if (keep <= 0)
    {
        noCleanup(keep);
        return;
    }
    archives.sort();

    // The archives of each fileId in name order, grouped by their names alone: nothing is opened.
    struct Data
    {
        std::vector<ArchiveName> archives;
        int deleted = 0;
        int failed = 0;
    };
    std::map<std::string, Data> groups;
    for (const auto& path : archives)
    {
        ArchiveName archive = ArchiveName::parse(path);
        if (!archive.fileId.empty())
            groups[archive.fileId].archives.push_back(std::move(archive));
    }
    const std::string stage = Utils::combinePath(storagePath(), "stage");

    int deleted = 0, failed = 0;
    // The held versions of the copies deleted are forgotten in one pass once all are deleted.
    std::set<std::string> gone;
    for (auto& entry : groups)
    {
        Data& group = entry.second;
        const size_t count = group.archives.size();
        const size_t surplus = count > static_cast<size_t>(keep) ? count - keep : 0;
        for (size_t i = 0; i < surplus; ++i)
        {
            const ArchiveName& archive = group.archives[i];
            if (Utils::deleteFile(archive.path))
            {
                log(Log::Info, "Deleted file : %s", String::printableName(archive.name).c_str());
                const std::string copy = Unpacker::copyFolder(archive, stage);
                Utils::removePath(copy);
                gone.insert(copy);
                ++group.deleted;
            }
            else
            {
                log(Log::Error, "ERROR: Could not deleted file : %s",
                    String::printableName(archive.name).c_str());
                ++group.failed;
            }
        }
        deleted += group.deleted;
        failed += group.failed;
    }
    forgetHeld(gone);

    log(Log::Info, "+-----------------------------------------+");
    log(Log::Info, "| CLEAN-UP REPORT                         |");
    log(Log::Info, "+---------+------------+---------+--------+");
    log(Log::Info, "| File ID | # of Files | Deleted | Failed |");
    log(Log::Info, "+---------+------------+---------+--------+");
    for (const auto& entry : groups)
    {
        log(Log::Info, "| %s   |       % 4d |    % 4d |   % 4d |", String::printableName(entry.first).c_str(),
            static_cast<int>(entry.second.archives.size()), entry.second.deleted, entry.second.failed);
    }
    log(Log::Info, "+---------+------------+---------+--------+");
    log(Log::Info, "| TOTAL   |       % 4d |    % 4d |   % 4d |", static_cast<int>(archives.size()), deleted,
        failed);
    log(Log::Info, "+-----------------------------------------+");
    log(Log::Info, "Clean-up operation completed in : %.2f msec(s)", Clock::elapsedMillis(start));
    m_lastCleanup = DateTime::currentDateTime();
}

void FileManager::noCleanup(int keep)
{
    log(Log::Warning, "WARN: Configured file keep count is %d. Skipping clean-up", keep);
    m_noCleanupNamed = keep;
}

void FileManager::onIdle()
{
    guarded([this] { checkStorageLock(); });
    guarded([this] { applyKeepCount(); });
    const int interval = m_config.backend().cleanupIntervalHours;
    if (interval == 0)
        return;
    DateTime due = m_lastCleanup;
    due.addHours(interval);
    if (DateTime::currentDateTime() >= due)
        guarded([this] { cleanup(); });
}

void FileManager::checkStorageLock()
{
    // A lock file removed or replaced keeps no second service off this storage: the operator
    // learns it, and the lock is taken again where the name is free.
    const norva::StorageLock::Check check = m_config.checkStorageLock();
    if (!check.lost.empty())
        log(Log::Error, "ERROR: Storage lock %s was %s", check.file.c_str(), check.lost.c_str());
    if (check.retaken)
        log(Log::Info, "Storage lock %s taken again", check.file.c_str());
    else if (!check.failure.empty())
        log(Log::Error, "ERROR: Storage lock %s cannot be taken again : %s", check.file.c_str(),
            check.failure.c_str());
}

void FileManager::cleanupTempFolders()
{
    const std::string storage = storagePath();
    const std::string stage = Utils::combinePath(storage, "stage");
    const std::string exportDir = Utils::combinePath(storage, "export");
    if (Utils::pathExists(stage))
    {
        log(Log::Info, "Clearing staging folder : %s", stage.c_str());
        cleared(stage);
    }
    if (Utils::pathExists(exportDir))
    {
        log(Log::Info, "Clearing export folder : %s", exportDir.c_str());
        cleared(exportDir);
    }
}

void FileManager::cleared(const std::string& folder)
{
    // What stays of an archive's copy keeps its next unpacking from taking that place.
    if (!Utils::removePath(folder))
        log(Log::Error, "ERROR: Could not clear folder : %s (%s)", folder.c_str(), std::strerror(errno));
}

} // namespace Backend
