#include "FileManager.h"

#include "ArchiveName.h"
#include "Clock.h"
#include "Config.h"
#include "File.h"
#include "FileParser.h"
#include "OperatingFile.h"
#include "RegularFile.h"
#include "String.h"
#include "Unpacker.h"
#include "Utils.h"

#include <algorithm>
#include <exception>
#include <set>

#include <malloc.h>

namespace Backend
{

namespace
{

// The file's path inside its archive, which alone names its kind: the storage and stage folders
// above it may hold any code. A path outside the stage is taken whole.
std::string nameInArchive(const std::string& path, const std::string& stage)
{
    const std::string folder = Unpacker::copyFolderOf(path, stage);
    return folder.empty() ? path : path.substr(folder.size() + 1);
}

bool byName(const std::shared_ptr<OperatingFile>& a, const std::shared_ptr<OperatingFile>& b)
{
    return a->filename() < b->filename();
}

} // namespace

FileManager::FileManager(norva::Config& config)
    : MsgService<FileManager>("Backend::FileManager", 100, 10000), m_config(config), m_keep(keepCount()),
      m_index(servedVersions()), m_unpacker(std::make_unique<Unpacker>("Backend::FileManager"))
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
    return m_index.served();
}

FileManager::Files FileManager::find(const std::string& fileId, const std::string& versionId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_index.find(fileId, versionId);
}

std::map<std::string, std::string> FileManager::newestServed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_index.newestServed();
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
    // A folder of an archive's name is no archive, but its name says it should be one.
    for (const auto& path : Utils::listDirectories(folder, "*.dat"))
        log(Log::Warning, "WARN: Not a regular file, left in place : %s (%s)",
            String::printableName(Utils::getFilenameFromFilepath(path)).c_str(),
            RegularFile::notRegular(path).c_str());
    // In name order, not in the order the directory yields them: versions of one file are then
    // taken oldest first, as they were downloaded, and a restart ends with the same versions.
    archives.sort();
    return archives;
}

void FileManager::runBatch(const std::list<std::string>& archives, uint64_t batch)
{
    m_emitted = false;
    guarded([this] { applyKeepCount(); });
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
    const Files parsed = unpackAndParse(archives, Utils::combinePath(storage, "stage"));
    emitBatch(parsed, batch);
    exportFiles(parsed, Utils::combinePath(storage, "export"));
    // What the last archive and the reports took goes back to the system as well.
    malloc_trim(0);
}

FileManager::Files FileManager::unpackAndParse(const std::list<std::string>& archives,
                                               const std::string& stage)
{
    // Each archive is unpacked and its files parsed before the next is read, so that the batch
    // holds the paths of one archive at a time, however many it brings.
    Extraction extraction = beginExtraction(stage);
    Parsing parsing;
    for (const auto& archive : archives)
    {
        std::list<UnpackedFile> unpacked = extractOne(archive, stage, extraction);
        sortByName(unpacked);
        listExtracted(unpacked, stage);
        log(Log::Info, "Parsing file list  : %d item(s)", static_cast<int>(unpacked.size()));
        parseInto(unpacked, true, parsing);
        unpacked.clear();
        // The listing of a large archive and the paths of its files are freed by now; the heap
        // gives their memory back before the next archive, which it would otherwise keep.
        malloc_trim(0);
    }
    reportExtraction(extraction, archives.size(), stage);
    // In the order of the file names, as if the files of every archive lay in one folder; files
    // of the same name from several archives stay in the order of their archives.
    std::stable_sort(parsing.result.begin(), parsing.result.end(), byName);
    return finishParsing(parsing);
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
    Parsing parsing;
    std::list<UnpackedFile> unpacked;
    for (const auto& path : paths)
        unpacked.push_back({path});
    parseInto(unpacked, false, parsing);
    return finishParsing(parsing);
}

void FileManager::parseInto(const std::list<UnpackedFile>& unpacked, bool listed, Parsing& parsing)
{
    const double start = Clock::millis();
    const std::string stage = Utils::combinePath(storagePath(), "stage");
    for (const auto& file : unpacked)
    {
        const std::string& path = file.path;
        ++parsing.total;
        // The name alone tells whether the file is stored already; nothing is opened for it.
        const File named(path);
        const Files known = find(named.fileId(), named.versionId());
        // The same archive unpacked again has written a new copy where the stored object read
        // its records: that object is read again from the new copy, as one it could not serve.
        const bool copyRewritten = !known.empty() && known.front()->filepath() == path;
        if (!known.empty() && !copyRewritten)
        {
            log(Log::Warning, "WARN: File already parsed. Skipping : %s",
                String::printableName(named.fileId()).c_str());
            skipped(path, *known.front());
            parsing.result.push_back(known.front());
            continue;
        }
        std::shared_ptr<OperatingFile> parsed = FileParser::parse(path, nameInArchive(path, stage));
        if (!parsed || !taken(*parsed, file, listed))
            continue;
        parsing.result.push_back(parsed);
        for (const Move& move : store(parsed))
            nameMove(move);
    }
    parsing.elapsed += Clock::elapsedMillis(start);
}

bool FileManager::taken(OperatingFile& parsed, const UnpackedFile& file, bool listed)
{
    const std::string why = listed ? parsed.notAsListed(file.size, file.crc) : parsed.unsteady();
    if (why.empty())
    {
        if (listed)
            parsed.listedAs(file.size, file.crc);
        return true;
    }
    log(Log::Error, "ERROR: File %s not taken : its unpacked copy %s",
        String::printableName(parsed.filename()).c_str(), why.c_str());
    return false;
}

FileManager::Files FileManager::finishParsing(const Parsing& parsing)
{
    const double start = Clock::millis();
    const Files batch = stillStored(parsing.result);
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " PARSING COMPLETE");
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " Total files       : %d file(s)", static_cast<int>(parsing.total));
    log(Log::Info, " Parsed            : %d file(s)", static_cast<int>(parsing.result.size()));
    log(Log::Info, " Unhandled         : %d file(s)",
        static_cast<int>(parsing.total - parsing.result.size()));
    log(Log::Info, " Elapsed time      : %.2f msec(s)", parsing.elapsed + Clock::elapsedMillis(start));
    log(Log::Info, "%s", kSeparator);
    return batch;
}

FileManager::Files FileManager::stillStored(const Files& files) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A stored file that several archives of the batch bring joins it once: the batch counts what
    // is served.
    std::set<const OperatingFile*> taken;
    Files kept;
    for (const auto& file : files)
    {
        if (m_index.serves(file) && taken.insert(file.get()).second)
            kept.push_back(file);
    }
    return kept;
}

FileManager::Moves FileManager::store(const std::shared_ptr<OperatingFile>& file)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_index.store(file);
}

void FileManager::applyKeepCount()
{
    const int keep = keepCount();
    if (keep == m_keep)
        return;
    m_keep = keep;
    log(Log::Info, "Versions served follow \"backend/cleanupKeepFileCount\" : %d", keep);
    if (keep <= 0)
        noCleanup(keep);
    Moves moves;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        moves = m_index.serve(servedVersions());
    }
    for (const Move& move : moves)
        nameMove(move);
}

void FileManager::nameMove(const Move& move)
{
    const std::string fileId = String::printableName(move.file->fileId());
    const std::string versionId = String::printableName(move.file->versionId());
    // A version held keeps its archive until the clean-up's rule, which groups archives by their
    // names, removes it; until then the operator learns here why the file it holds is not served.
    if (move.served)
        log(Log::Info, "Version served again : %s %s (\"backend/cleanupKeepFileCount\" is %d)",
            fileId.c_str(), versionId.c_str(), m_keep);
    else
        log(Log::Warning,
            "WARN: Version not served : %s %s (\"backend/cleanupKeepFileCount\" is %d and %s has %d newer "
            "version(s))",
            fileId.c_str(), versionId.c_str(), m_keep, fileId.c_str(), static_cast<int>(move.newer));
}

void FileManager::skipped(const std::string& path, const OperatingFile& served)
{
    log(Log::Warning, "WARN: Skipped file : %s of %s (served : %s of %s)",
        String::printableName(Utils::getFilenameFromFilepath(path)).c_str(),
        String::printableName(archiveOf(path)).c_str(), String::printableName(served.filename()).c_str(),
        String::printableName(archiveOf(served.filepath())).c_str());
}

std::string FileManager::archiveOf(const std::string& path) const
{
    const auto archive =
        m_archives.find(Unpacker::copyFolderOf(path, Utils::combinePath(storagePath(), "stage")));
    return archive == m_archives.end() ? path : "archive " + archive->second;
}

void FileManager::forgetHeld(const std::set<std::string>& copyFolders)
{
    if (copyFolders.empty())
        return;
    const std::string stage = Utils::combinePath(storagePath(), "stage");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_index.forgetHeld([&](const std::string& copy)
                           { return copyFolders.count(Unpacker::copyFolderOf(copy, stage)) != 0; });
    }
    for (const auto& folder : copyFolders)
        m_archives.erase(folder);
}

std::list<std::string> FileManager::extractFiles(const std::list<std::string>& archives,
                                                 const std::string& stage)
{
    std::list<std::string> paths;
    if (archives.empty())
        return paths;
    Extraction extraction = beginExtraction(stage);
    std::list<UnpackedFile> unpacked;
    for (const auto& path : archives)
        unpacked.splice(unpacked.end(), extractOne(path, stage, extraction));
    sortByName(unpacked);
    listExtracted(unpacked, stage);
    reportExtraction(extraction, archives.size(), stage);
    for (const auto& file : unpacked)
        paths.push_back(file.path);
    return paths;
}

FileManager::Extraction FileManager::beginExtraction(const std::string& stage)
{
    log(Log::Info, "Extracting file(s) to : %s", stage.c_str());
    if (!Utils::pathExists(stage))
        Utils::makePath(stage);
    return {};
}

std::list<UnpackedFile> FileManager::extractOne(const std::string& path, const std::string& stage,
                                                Extraction& extraction)
{
    const double start = Clock::millis();
    std::list<UnpackedFile> unpacked;
    const ArchiveName archive = ArchiveName::parse(path);
    log(Log::Info, "Processing file : %s", String::printableName(archive.name).c_str());
    if (!regular(archive))
        ++extraction.failed;
    else if (!validateFile(path))
        ++extraction.crcErrors;
    else
    {
        // An archive given twice is unpacked once, counted twice and its files listed once.
        auto result = extraction.done.find(path);
        const std::string copy = Unpacker::copyFolder(archive, stage);
        if (result == extraction.done.end())
            result = extraction.done.emplace(path, decompressFile(path, copy, unpacked)).first;
        m_archives[copy] = archive.name;
        ++(result->second ? extraction.processed : extraction.failed);
    }
    extraction.extracted += unpacked.size();
    extraction.elapsed += Clock::elapsedMillis(start);
    return unpacked;
}

void FileManager::sortByName(std::list<UnpackedFile>& unpacked)
{
    // In the order of the file names, as one stage folder for all would give them. Files of the
    // same name from several archives stay in the order of their archives, oldest first.
    unpacked.sort(
        [](const UnpackedFile& a, const UnpackedFile& b)
        { return Utils::getFilenameFromFilepath(a.path) < Utils::getFilenameFromFilepath(b.path); });
}

void FileManager::listExtracted(const std::list<UnpackedFile>& unpacked, const std::string& stage)
{
    log(Log::Debug, "Extracted %d file(s) in : %s", static_cast<int>(unpacked.size()), stage.c_str());
    int position = 0;
    for (const auto& file : unpacked)
        log(Log::Debug, "  [%d] %s", ++position,
            String::printableName(Utils::getFilenameFromFilepath(file.path)).c_str());
}

void FileManager::reportExtraction(const Extraction& extraction, size_t archives, const std::string& stage)
{
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " EXTRACTION COMPLETE");
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " Stage path        : %s", stage.c_str());
    log(Log::Info, " Total archives    : %d file(s)", static_cast<int>(archives));
    log(Log::Info, " CRC Errors        : %d file(s)", extraction.crcErrors);
    log(Log::Info, " Failed to extract : %d file(s)", extraction.failed);
    log(Log::Info, " Processed         : %d file(s)", extraction.processed);
    log(Log::Info, " Extracted         : %d file(s)", static_cast<int>(extraction.extracted));
    log(Log::Info, " Elapsed time      : %.2f msec(s)", extraction.elapsed);
    log(Log::Info, "%s", kSeparator);
}

bool FileManager::regular(const ArchiveName& archive)
{
    const std::string kind = RegularFile::notRegular(archive.path);
    if (kind.empty())
        return true;
    log(Log::Warning, "WARN: Not a regular file, left in place : %s (%s)",
        String::printableName(archive.name).c_str(), kind.c_str());
    return false;
}

bool FileManager::validateFile(const std::string& path)
{
    const ArchiveName archive = ArchiveName::parse(path);
    log(Log::Debug, "Validating file : %s", String::printableName(archive.name).c_str());
    // A name without a CRC to check against is not read: its content could match 0 by chance.
    if (!archive.notAnArchive.empty())
    {
        log(Log::Warning, "WARN: Not an archive's name, kept unread : %s (%s)",
            String::printableName(archive.name).c_str(), archive.notAnArchive.c_str());
        return false;
    }
    const uint16_t expected = extractCRCFromFilename(path);
    const uint16_t calculated = File::contentCrc(path);
    if (expected == calculated)
        return true;
    log(Log::Error, "ERROR: CRC mismatch : expected=%04X calculated=%04X", expected, calculated);
    log(Log::Warning, "WARN: Archive kept unread : %s (its content does not match the CRC-16 of its name)",
        String::printableName(archive.name).c_str());
    return false;
}

uint16_t FileManager::extractCRCFromFilename(const std::string& path)
{
    return ArchiveName::parse(path).crc;
}

bool FileManager::decompressFile(const std::string& archive, const std::string& destination,
                                 std::list<std::string>& unpacked)
{
    std::list<UnpackedFile> files;
    const bool done = decompressFile(archive, destination, files);
    for (const auto& file : files)
        unpacked.push_back(file.path);
    return done;
}

bool FileManager::decompressFile(const std::string& archive, const std::string& destination,
                                 std::list<UnpackedFile>& unpacked)
{
    const ArchiveName name = ArchiveName::parse(archive);
    log(Log::Debug, "Extracting file : %s", String::printableName(name.name).c_str());
    return m_unpacker->unpack(name, destination, unpacked);
}

std::string FileManager::storagePath() const
{
    return m_config.backend().storagePath;
}

int FileManager::keepCount() const
{
    return m_config.backend().cleanupKeepFileCount;
}

size_t FileManager::servedVersions() const
{
    // The versions served are those the clean-up keeps: all of them when it keeps every archive.
    return m_keep <= 0 ? FileIndex::kAllVersions : static_cast<size_t>(m_keep);
}

} // namespace Backend
