#pragma once

#include "DateTime.h"
#include "FileIndex.h"
#include "MsgService.h"
#include "Signal.h"
#include "UnpackedFile.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

class File;
class OperatingFile;

namespace norva
{
class Config;
}

namespace Backend
{

struct ArchiveName;
class Unpacker;

// The store of operating files. Its worker thread takes the archives that the downloader wrote
// into the storage directory ("backend/storagePath"), checks each against the CRC-16 in its name,
// unpacks it into a folder of its own under "<storage>/stage" (Unpacker: one copy per archive,
// read through libzip, each file held to its listed size and checksum), parses every unpacked
// file into its operating-file object, keeps the objects, announces each batch with filesReady
// and writes a text report of every parsed file into "<storage>/export". A batch unpacks and
// parses its archives one at a time, so it holds the paths of one archive, not of all. At every start it processes the archives already on disk
// again, in name order, and from its idle hook it deletes surplus archive versions with their
// unpacked copies. Only an archive proven to lie about its content is deleted for it; one that
// could not be unpacked for another cause is kept and tried again at the next start. A "*.dat"
// that is not a regular file (a FIFO, a device, a socket, a folder) is never opened: each batch
// names it and goes on, and the clean-up leaves it in place.
//
// Of each fileId the list serves the newest "backend/cleanupKeepFileCount" versions (all of them
// at 0 or below); a version parsed beyond those is held, with its copy, and named, so that a
// change of the keep count, taken at the next idle tick or batch, serves it again. Every object
// parsed is kept: two files of one fileId and versionId from two archives are both served. At
// each idle tick the store also checks that the storage lock is still the service's.
//
// Batches are numbered: a sender takes a number with newBatchNumber() and puts it into its
// DownloadedFiles (or ScanFolder); the store records it as lastBatch() before it emits
// filesReady for that batch, so a slot can tell its own batch from any other. The start-up batch
// has the number 0.
//
// files() and find() may be called from any thread, also from a slot of filesReady.
class FileManager : public MsgService<FileManager>
{
public:
    using Files = std::vector<std::shared_ptr<OperatingFile>>;

    // Asks the worker to stop after this message.
    struct StopRequest
    {
    };

    // The archives just downloaded, in download order.
    struct DownloadedFiles
    {
        std::vector<std::shared_ptr<File>> files;
        uint64_t batch = 0;
    };

    // Processes every "*.dat" archive of a folder as one batch.
    struct ScanFolder
    {
        std::string folder;
        uint64_t batch = 0;
    };

    explicit FileManager(norva::Config& config);
    // Stops the worker and waits for it before any member goes.
    ~FileManager() override;

    FileManager(const FileManager&) = delete;
    FileManager& operator=(const FileManager&) = delete;

    // A copy of the list of parsed files, in file-name order.
    Files files() const;
    // The stored files with this fileId and, when versionId is not empty, this versionId.
    Files find(const std::string& fileId, const std::string& versionId) const;
    // The highest versionId served of each fileId, whatever the order of the list.
    std::map<std::string, std::string> newestServed() const;

    // A new batch number, unique in this store (the first is 1).
    uint64_t newBatchNumber();
    // The number of the last batch whose filesReady has been (or is being) emitted.
    uint64_t lastBatch() const { return m_lastBatch.load(); }

    // Emitted once at the end of every batch with the files of that batch.
    Signal<Files> filesReady;

    void onMessage(StopRequest message);
    void onMessage(DownloadedFiles message);
    void onMessage(ScanFolder message);

    // Archive check and unpacking; paths of the unpacked files, sorted, each once.
    std::list<std::string> extractFiles(const std::list<std::string>& archives, const std::string& stage);
    bool validateFile(const std::string& archive);
    // Field 4 of the archive's file name read as hexadecimal (0 when the name has fewer than
    // six fields).
    static uint16_t extractCRCFromFilename(const std::string& path);
    // Unpacks one archive (Unpacker) and appends the paths of its files; false when the archive
    // is refused or could not be unpacked.
    bool decompressFile(const std::string& archive, const std::string& destination,
                        std::list<std::string>& unpacked);
    // The same, each file with what its archive lists for it.
    bool decompressFile(const std::string& archive, const std::string& destination,
                        std::list<UnpackedFile>& unpacked);

    // Parses files that no archive lists: each copy is only held to be the same while it is read.
    Files parseFiles(const std::list<std::string>& paths);
    void exportFiles(const Files& files, const std::string& folder);

    // Deletes surplus archives: per fileId all but the last "backend/cleanupKeepFileCount".
    void cleanup();
    // Removes the stage and export folders.
    void cleanupTempFolders();
    // When the last clean-up that ran with a keep count ended.
    DateTime lastCleanup() const { return m_lastCleanup; }

protected:
    void onStart() override;
    void onIdle() override;

private:
    // The rule between the lines of the batch's reports.
    static constexpr const char* kSeparator =
        "---------------------------------------------------------------";

    // The counts of a batch's extraction report.
    struct Extraction
    {
        int crcErrors = 0;
        int failed = 0;
        int processed = 0;
        size_t extracted = 0;
        double elapsed = 0;
        // Each archive of the batch once: whether it was unpacked.
        std::map<std::string, bool> done;
    };
    // What the parsing of a batch has gathered.
    struct Parsing
    {
        size_t total = 0;
        Files result;
        double elapsed = 0;
    };
    using Move = FileIndex::Move;
    using Moves = FileIndex::Moves;

    // Unpacks, parses, emits and exports one batch of archive paths.
    void sync(const std::list<std::string>& archives, uint64_t batch);
    // sync() guarded so that nothing a batch throws ends the worker.
    void runBatch(const std::list<std::string>& archives, uint64_t batch);
    // Runs the work; an exception is logged and gives false.
    bool guarded(const std::function<void()>& work);
    // Unpacks each archive and parses its files in turn; the parsed files of the batch in the
    // order of their names.
    Files unpackAndParse(const std::list<std::string>& archives, const std::string& stage);
    Extraction beginExtraction(const std::string& stage);
    // Checks and unpacks one archive of the batch; its files.
    std::list<UnpackedFile> extractOne(const std::string& path, const std::string& stage,
                                       Extraction& extraction);
    static void sortByName(std::list<UnpackedFile>& unpacked);
    void listExtracted(const std::list<UnpackedFile>& unpacked, const std::string& stage);
    void reportExtraction(const Extraction& extraction, size_t archives, const std::string& stage);
    // Parses the files; with listed, each copy must be what its archive lists for it.
    void parseInto(const std::list<UnpackedFile>& unpacked, bool listed, Parsing& parsing);
    // Whether the parsed copy is taken as the file: the file its archive lists (with listed), and
    // the same throughout its parse. One that is not is named and left out.
    bool taken(OperatingFile& parsed, const UnpackedFile& file, bool listed);
    // Sorts the list and logs the report; the files of the batch that the list serves.
    Files finishParsing(const Parsing& parsing);
    // The "*.dat" archives of a folder, with their log lines.
    std::list<std::string> scan(const std::string& folder);
    void emitBatch(const Files& files, uint64_t batch);
    // Keeps a new object: in place of the one read from the same copy, else beside the others.
    // Returns the versions of its fileId whose serving changed.
    Moves store(const std::shared_ptr<OperatingFile>& file);
    // Takes a keep count changed in the settings: every fileId is served by it from now on.
    void applyKeepCount();
    // Names a version that the keep count now serves, or no longer serves.
    void nameMove(const Move& move);
    // Names a skipped file and the one served in its place, each with its archive.
    void skipped(const std::string& path, const OperatingFile& served);
    // The archive whose copy holds the path, or the path itself outside the stage.
    std::string archiveOf(const std::string& path) const;
    // Forgets the held versions read from copies that are gone with their archives.
    void forgetHeld(const std::set<std::string>& copyFolders);
    // The objects of the batch that the list serves, each once: one that a newer version holds
    // back at once is neither emitted nor exported.
    Files stillStored(const Files& files) const;
    // The clean-up deletes nothing without a keep count: says so once for each value.
    void noCleanup(int keep);
    // Checks that the storage lock is still the service's, and names what is not.
    void checkStorageLock();
    // Whether the archive is a regular file (or a link to one); anything else is named, left in
    // place and never opened.
    bool regular(const ArchiveName& archive);
    // Removes the folder at start, naming what stays.
    void cleared(const std::string& folder);
    std::string storagePath() const;
    int keepCount() const;
    // The versions of each fileId served: the last of the keep count in force by versionId, every
    // one when that is 0 or below (the clean-up then keeps every archive).
    size_t servedVersions() const;

    norva::Config& m_config;
    // The keep count the list follows, taken from the settings at start, at each idle tick and
    // before each batch. Worker only, as are m_noCleanupNamed and m_archives.
    int m_keep = 0;
    // Every object parsed, by fileId: those the keep count serves and those it holds, whose
    // copies stay with their archives.
    FileIndex m_index;
    mutable std::mutex m_mutex;
    // The keep count of the last "Skipping clean-up" warning.
    std::optional<int> m_noCleanupNamed;
    // The archive name of each copy folder unpacked since the start.
    std::map<std::string, std::string> m_archives;
    DateTime m_lastCleanup;
    std::atomic<uint64_t> m_lastBatch{0};
    std::atomic<uint64_t> m_batchCounter{0};
    bool m_emitted = false;
    std::unique_ptr<Unpacker> m_unpacker;
};

} // namespace Backend
