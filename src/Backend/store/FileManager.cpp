#include "FileManager.h"

#include "CRC16.h"
#include "Clock.h"
#include "Config.h"
#include "File.h"
#include "FileExporter.h"
#include "FileParser.h"
#include "OperatingFile.h"
#include "String.h"
#include "Utils.h"
#include "ZipListing.h"

#include <algorithm>
#include <exception>
#include <map>
#include <sstream>

#include <sys/stat.h>

namespace Backend
{

namespace
{

const char* const kSeparator = "---------------------------------------------------------------";

// A report name made of fields that may come from a file's content: a path separator or a NUL
// in them must not lead the report out of the export folder.
std::string reportName(const std::string& fileId, const std::string& versionId)
{
    std::string name = String::format("%s.%s.txt", fileId.c_str(), versionId.c_str());
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
    return name;
}

// The files that unzip names on its "inflating:" (compressed) and "extracting:" (stored) lines:
// the text after the label's colon, trimmed. A colon inside the path is kept.
std::list<std::string> unpackedPaths(const std::string& output)
{
    std::list<std::string> paths;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        String::trim(line);
        for (const char* label : {"inflating:", "extracting:"})
        {
            if (line.rfind(label, 0) == 0)
            {
                const std::string path = String::trim(line.substr(std::string(label).size()));
                if (!path.empty())
                    paths.push_back(path);
            }
        }
    }
    return paths;
}

bool sameFile(const std::shared_ptr<OperatingFile>& a, const std::shared_ptr<OperatingFile>& b)
{
    return a->fileId() == b->fileId() && a->versionId() == b->versionId();
}

} // namespace

FileManager::FileManager(norva::Config& config)
    : MsgService<FileManager>("Backend::FileManager", 100, 10000), m_config(config)
{
}

FileManager::~FileManager()
{
    stop();
    waitStop();
}

FileManager::Files FileManager::files() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files;
}

FileManager::Files FileManager::find(const std::string& fileId, const std::string& versionId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Files found;
    for (const auto& file : m_files)
    {
        if (file->fileId() == fileId && (versionId.empty() || file->versionId() == versionId))
            found.push_back(file);
    }
    return found;
}

uint64_t FileManager::newBatchNumber()
{
    return ++m_batchCounter;
}

void FileManager::onStart()
{
    guarded(
        [this]
        {
            cleanup();
            cleanupTempFolders();
        });
    const std::list<std::string> archives = scan(storagePath());
    if (!archives.empty())
        runBatch(archives, 0);
}

void FileManager::onMessage(StopRequest)
{
    stop();
}

void FileManager::onMessage(DownloadedFiles message)
{
    log(Log::Info, "Processing operating files : %d item(s)", static_cast<int>(message.files.size()));
    std::list<std::string> archives;
    for (const auto& file : message.files)
    {
        if (file)
            archives.push_back(file->filepath());
    }
    runBatch(archives, message.batch);
}

void FileManager::onMessage(ScanFolder message)
{
    runBatch(scan(message.folder), message.batch);
}

std::list<std::string> FileManager::scan(const std::string& folder)
{
    log(Log::Info, "Checking for *.dat files in : %s", folder.c_str());
    std::list<std::string> archives = Utils::listFiles(folder, "*.dat");
    log(Log::Info, "Found %d file(s).", static_cast<int>(archives.size()));
    // In name order, not in the order the directory yields them: versions of one file are then
    // taken oldest first, as they were downloaded, and a restart ends with the same versions.
    archives.sort();
    return archives;
}

void FileManager::runBatch(const std::list<std::string>& archives, uint64_t batch)
{
    m_emitted = false;
    const bool completed = guarded([&] { sync(archives, batch); });
    // A waiter for this batch is released even when the batch broke off before its emission.
    if (!completed && !m_emitted)
        guarded([&] { emitBatch({}, batch); });
}

bool FileManager::guarded(const std::function<void()>& work)
{
    try
    {
        work();
        return true;
    }
    catch (const std::exception& e)
    {
        log(Log::Error, "ERROR: Operation failed : %s", e.what());
    }
    catch (...)
    {
        log(Log::Error, "ERROR: Operation failed : unknown exception");
    }
    return false;
}

void FileManager::sync(const std::list<std::string>& archives, uint64_t batch)
{
    if (archives.empty())
    {
        emitBatch({}, batch);
        return;
    }
    const std::string storage = storagePath();
    const Files parsed = parseFiles(extractFiles(archives, Utils::combinePath(storage, "stage")));
    emitBatch(parsed, batch);
    exportFiles(parsed, Utils::combinePath(storage, "export"));
}

void FileManager::emitBatch(const Files& files, uint64_t batch)
{
    m_lastBatch = batch;
    m_emitted = true;
    filesReady.emit(files);
}

FileManager::Files FileManager::parseFiles(const std::list<std::string>& paths)
{
    log(Log::Info, "Parsing file list  : %d item(s)", static_cast<int>(paths.size()));
    const double start = Clock::millis();
    const int keep = std::max(1, keepCount());
    Files result;
    for (const auto& path : paths)
    {
        // The name alone tells whether the file is stored already; nothing is opened for it.
        const File named(path);
        const Files known = find(named.fileId(), named.versionId());
        if (!known.empty())
        {
            log(Log::Warning, "WARN: File already parsed. Skipping : %s", named.fileId().c_str());
            result.push_back(known.front());
            continue;
        }
        std::shared_ptr<OperatingFile> parsed = FileParser::parse(path);
        if (!parsed)
            continue;
        result.push_back(parsed);
        std::lock_guard<std::mutex> lock(m_mutex);
        store(parsed, static_cast<size_t>(keep));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::stable_sort(m_files.begin(), m_files.end(),
                         [](const auto& a, const auto& b) { return a->filename() < b->filename(); });
    }
    const Files batch = stillStored(result);
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " PARSING COMPLETE");
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " Total files       : %d file(s)", static_cast<int>(paths.size()));
    log(Log::Info, " Parsed            : %d file(s)", static_cast<int>(result.size()));
    log(Log::Info, " Unhandled         : %d file(s)", static_cast<int>(paths.size() - result.size()));
    log(Log::Info, " Elapsed time      : %.2f msec(s)", Clock::elapsedMillis(start));
    log(Log::Info, "%s", kSeparator);
    return batch;
}

FileManager::Files FileManager::stillStored(const Files& files) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Files kept;
    for (const auto& file : files)
    {
        if (std::find(m_files.begin(), m_files.end(), file) != m_files.end())
            kept.push_back(file);
    }
    return kept;
}

void FileManager::store(const std::shared_ptr<OperatingFile>& file, size_t keep)
{
    auto same = std::find_if(m_files.begin(), m_files.end(),
                             [&](const auto& stored) { return sameFile(stored, file); });
    if (same != m_files.end())
        *same = file;
    else
        m_files.push_back(file);

    // The versions of this fileId, oldest (lowest versionId) dropped first.
    const std::string fileId = file->fileId();
    auto versions = [&]
    {
        return std::count_if(m_files.begin(), m_files.end(),
                             [&](const auto& stored) { return stored->fileId() == fileId; });
    };
    while (static_cast<size_t>(versions()) > keep)
    {
        auto oldest = m_files.end();
        for (auto it = m_files.begin(); it != m_files.end(); ++it)
        {
            if ((*it)->fileId() == fileId &&
                (oldest == m_files.end() || (*it)->versionId() < (*oldest)->versionId()))
                oldest = it;
        }
        m_files.erase(oldest);
    }
}

void FileManager::exportFiles(const Files& files, const std::string& folder)
{
    log(Log::Info, "Exporting %d file(s) to : %s", static_cast<int>(files.size()), folder.c_str());
    if (!Utils::pathExists(folder))
        Utils::makePath(folder);
    const double start = Clock::millis();
    int exported = 0;
    for (const auto& file : files)
    {
        const std::string path = Utils::combinePath(folder, reportName(file->fileId(), file->versionId()));
        if (FileExporter::exportTo(path, file))
            ++exported;
    }
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " EXPORTING COMPLETE");
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " Destination path  : %s", folder.c_str());
    log(Log::Info, " Exported          : %d of %d file(s)", exported, static_cast<int>(files.size()));
    log(Log::Info, " Elapsed time      : %.2f msec(s)", Clock::elapsedMillis(start));
    log(Log::Info, "%s", kSeparator);
}

std::list<std::string> FileManager::extractFiles(const std::list<std::string>& archives,
                                                 const std::string& stage)
{
    std::list<std::string> unpacked;
    if (archives.empty())
        return unpacked;
    log(Log::Info, "Extracting file(s) to : %s", stage.c_str());
    if (!Utils::pathExists(stage))
        Utils::makePath(stage);
    const double start = Clock::millis();
    int crcErrors = 0, failed = 0, processed = 0;
    // Each archive into a folder of its own, so that no archive overwrites the files of another;
    // an archive given twice is unpacked once and counted twice.
    std::map<std::string, std::pair<bool, std::list<std::string>>> done;
    for (const auto& archive : archives)
    {
        log(Log::Info, "Processing file : %s", Utils::getFilenameFromFilepath(archive).c_str());
        if (!validateFile(archive))
        {
            ++crcErrors;
            continue;
        }
        auto result = done.find(archive);
        if (result == done.end())
        {
            std::list<std::string> paths;
            const bool ok = decompressFile(archive, archiveFolder(stage), paths);
            result = done.emplace(archive, std::make_pair(ok, std::move(paths))).first;
        }
        const auto& [ok, paths] = result->second;
        unpacked.insert(unpacked.end(), paths.begin(), paths.end());
        ++(ok ? processed : failed);
    }
    unpacked.sort();
    unpacked.unique();

    log(Log::Debug, "Extracted %d file(s) in : %s", static_cast<int>(unpacked.size()), stage.c_str());
    int position = 0;
    for (const auto& path : unpacked)
        log(Log::Debug, "  [%d] %s", ++position, Utils::getFilenameFromFilepath(path).c_str());

    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " EXTRACTION COMPLETE");
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " Stage path        : %s", stage.c_str());
    log(Log::Info, " Total archives    : %d file(s)", static_cast<int>(archives.size()));
    log(Log::Info, " CRC Errors        : %d file(s)", crcErrors);
    log(Log::Info, " Failed to extract : %d file(s)", failed);
    log(Log::Info, " Processed         : %d file(s)", processed);
    log(Log::Info, " Extracted         : %d file(s)", static_cast<int>(unpacked.size()));
    log(Log::Info, " Elapsed time      : %.2f msec(s)", Clock::elapsedMillis(start));
    log(Log::Info, "%s", kSeparator);
    return unpacked;
}

std::string FileManager::archiveFolder(const std::string& stage)
{
    // Numbered with leading zeros, so that the paths sort in the order the archives were unpacked.
    return Utils::combinePath(stage,
                              String::format("%010llu", static_cast<unsigned long long>(++m_unpacked)));
}

bool FileManager::validateFile(const std::string& archive)
{
    log(Log::Debug, "Validating file : %s", Utils::getFilenameFromFilepath(archive).c_str());
    const uint16_t expected = extractCRCFromFilename(archive);
    const uint16_t calculated = File::contentCrc(archive);
    if (expected == calculated)
        return true;
    log(Log::Error, "ERROR: CRC mismatch : expected=%04X calculated=%04X", expected, calculated);
    return false;
}

uint16_t FileManager::extractCRCFromFilename(const std::string& path)
{
    // The fields are those of the file name alone: a dot in a directory name must not shift them.
    const std::vector<std::string> fields = String::tokenizeV(Utils::getFilenameFromFilepath(path), ".");
    if (fields.size() < 6)
        return 0;
    return static_cast<uint16_t>(String::toInteger(fields[4], 16) & 0xFFFF);
}

bool FileManager::decompressFile(const std::string& archive, const std::string& destination,
                                 std::list<std::string>& unpacked)
{
    log(Log::Debug, "Extracting file : %s", Utils::getFilenameFromFilepath(archive).c_str());
    const std::string command = String::format("unzip -o -d %s %s", destination.c_str(), archive.c_str());
    if (!ZipListing::literalPath(archive))
    {
        log(Log::Error, "ERROR: Archive refused : %s (wildcard character in its path)", archive.c_str());
        return false;
    }
    ZipListing listing;
    switch (listing.read(archive))
    {
    case ZipListing::Result::NotStarted:
        log(Log::Error, "ERROR: Failed to execute command : %s", command.c_str());
        return false;
    case ZipListing::Result::Unreadable:
        log(Log::Error, "ERROR: Not a readable ZIP archive : %s", archive.c_str());
        return false;
    case ZipListing::Result::Listed:
        break;
    }
    const std::string refusal = listing.refusal();
    if (!refusal.empty())
    {
        log(Log::Error, "ERROR: Archive refused : %s (%s)", archive.c_str(), refusal.c_str());
        if (listing.writableSize() > ZipListing::maxContent)
            discard(archive, destination, listing, {});
        return false;
    }

    if (!Utils::pathExists(destination))
        Utils::makePath(destination);
    int status = -1;
    const std::string output =
        Utils::execute({"unzip", "-o", "-d", destination, archive}, status, listing.fileSizeLimit());
    log(Log::Debug, "Executing command : %s", command.c_str());
    log(Log::Debug, "Command response  : %s", output.c_str());
    if (output.empty())
    {
        log(Log::Error, "ERROR: Failed to execute command : %s", command.c_str());
        return false;
    }

    const std::list<std::string> paths = unpackedPaths(output);
    const std::string mismatch = sizeMismatch(listing, destination);
    if (!mismatch.empty())
    {
        log(Log::Error, "ERROR: Archive refused : %s (%s)", archive.c_str(), mismatch.c_str());
        discard(archive, destination, listing, paths);
        return false;
    }
    // 1 means warnings only; it counts when files came out all the same.
    if (status != 0 && !(status == 1 && !paths.empty()))
    {
        log(Log::Error, "ERROR: Command failed with status %d : %s", status, command.c_str());
        return false;
    }
    if (!insideFolder(paths, destination))
        return false;
    unpacked.insert(unpacked.end(), paths.begin(), paths.end());
    return true;
}

std::string FileManager::sizeMismatch(const ZipListing& listing, const std::string& destination)
{
    for (const auto& entry : listing.entries())
    {
        if (ZipListing::isFolder(entry))
            continue;
        struct stat info;
        const std::string path = Utils::combinePath(destination, entry.name);
        if (lstat(path.c_str(), &info) != 0)
            return String::format("%s was not unpacked", entry.name.c_str());
        if (static_cast<uint64_t>(info.st_size) != entry.size)
            return String::format("%s unpacked to %lld bytes, listed with %llu", entry.name.c_str(),
                                  static_cast<long long>(info.st_size),
                                  static_cast<unsigned long long>(entry.size));
    }
    return "";
}

void FileManager::discard(const std::string& archive, const std::string& destination,
                          const ZipListing& listing, const std::list<std::string>& unpacked)
{
    // What unzip wrote: the files it named and those of the listing, which include one it was
    // stopped in.
    for (const auto& path : unpacked)
        Utils::deleteFile(path);
    for (const auto& entry : listing.entries())
    {
        if (!ZipListing::isFolder(entry))
            Utils::deleteFile(Utils::combinePath(destination, entry.name));
    }
    if (isArchiveName(Utils::getFilenameFromFilepath(archive)) && Utils::deleteFile(archive))
        log(Log::Info, "Deleted file : %s", Utils::getFilenameFromFilepath(archive).c_str());
}

bool FileManager::insideFolder(const std::list<std::string>& paths, const std::string& folder)
{
    const std::string root = Utils::realPath(folder) + "/";
    for (const auto& path : paths)
    {
        if (Utils::realPath(path).rfind(root, 0) != 0)
        {
            log(Log::Error, "ERROR: Unpacked file outside the stage folder : %s", path.c_str());
            return false;
        }
    }
    return true;
}

void FileManager::cleanup()
{
    const double start = Clock::millis();
    std::list<std::string> archives = Utils::listFiles(storagePath(), "*.dat");
    // Only the store's own archives: the folder may hold other files that end in ".dat".
    archives.remove_if([](const std::string& path)
                       { return !isArchiveName(Utils::getFilenameFromFilepath(path)); });
    const int keep = std::max(0, keepCount());
    log(Log::Info, "Cleaning-up old operating files (keepCount=%d, lastCleanup=%s)", keep,
        m_lastCleanup.toString("%Y-%m-%d %H:%M:%S").c_str());
    if (keep == 0)
    {
        log(Log::Warning, "WARN: Configured file keep count is 0. Skipping clean-up");
        return;
    }
    archives.sort();

    // The archives of each fileId in name order, grouped by their names alone: nothing is opened.
    struct Group
    {
        std::vector<std::string> archives;
        int deleted = 0;
        int failed = 0;
    };
    std::map<std::string, Group> groups;
    for (const auto& path : archives)
    {
        const std::string fileId = File(path).fileId();
        if (!fileId.empty())
            groups[fileId].archives.push_back(path);
    }

    int deleted = 0, failed = 0;
    for (auto& entry : groups)
    {
        Group& group = entry.second;
        const size_t count = group.archives.size();
        const size_t surplus = count > static_cast<size_t>(keep) ? count - keep : 0;
        for (size_t i = 0; i < surplus; ++i)
        {
            const std::string& path = group.archives[i];
            const std::string name = Utils::getFilenameFromFilepath(path);
            if (Utils::deleteFile(path))
            {
                log(Log::Info, "Deleted file : %s", name.c_str());
                ++group.deleted;
            }
            else
            {
                log(Log::Error, "ERROR: Could not deleted file : %s", name.c_str());
                ++group.failed;
            }
        }
        deleted += group.deleted;
        failed += group.failed;
    }

    log(Log::Info, "+-----------------------------------------+");
    log(Log::Info, "| CLEAN-UP REPORT                         |");
    log(Log::Info, "+---------+------------+---------+--------+");
    log(Log::Info, "| File ID | # of Files | Deleted | Failed |");
    log(Log::Info, "+---------+------------+---------+--------+");
    for (const auto& entry : groups)
    {
        log(Log::Info, "| %s   |       % 4d |    % 4d |   % 4d |", entry.first.c_str(),
            static_cast<int>(entry.second.archives.size()), entry.second.deleted, entry.second.failed);
    }
    log(Log::Info, "+---------+------------+---------+--------+");
    log(Log::Info, "| TOTAL   |       % 4d |    % 4d |   % 4d |", static_cast<int>(archives.size()), deleted,
        failed);
    log(Log::Info, "+-----------------------------------------+");
    log(Log::Info, "Clean-up operation completed in : %.2f msec(s)", Clock::elapsedMillis(start));
    m_lastCleanup = DateTime::currentDateTime();
}

void FileManager::onIdle()
{
    const int interval = m_config.backend().cleanupIntervalHours;
    if (interval == 0)
        return;
    DateTime due = m_lastCleanup;
    due.addHours(interval);
    if (DateTime::currentDateTime() >= due)
        guarded([this] { cleanup(); });
}

void FileManager::cleanupTempFolders()
{
    const std::string storage = storagePath();
    const std::string stage = Utils::combinePath(storage, "stage");
    const std::string exportDir = Utils::combinePath(storage, "export");
    if (Utils::pathExists(stage))
    {
        log(Log::Info, "Clearing staging folder : %s", stage.c_str());
        Utils::removePath(stage);
    }
    if (Utils::pathExists(exportDir))
    {
        log(Log::Info, "Clearing export folder : %s", exportDir.c_str());
        Utils::removePath(exportDir);
    }
}

bool FileManager::isArchiveName(const std::string& name)
{
    // fileId.versionId.adoptionDate.createDate.CRC.dat: six fields, none empty, the CRC in hex.
    const std::vector<std::string> fields = String::split(name, ".");
    return fields.size() == 6 && std::count(name.begin(), name.end(), '.') == 5 && fields[5] == "dat" &&
           fields[4].find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string FileManager::storagePath() const
{
    return m_config.backend().storagePath;
}

int FileManager::keepCount() const
{
    return m_config.backend().cleanupKeepFileCount;
}

} // namespace Backend
