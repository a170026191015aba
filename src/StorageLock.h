#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

namespace norva
{

// Holds the storage folder for this process alone: an exclusive flock on a file in it, which
// the system drops when the process ends in any way, kill -9 included. The holder's process id
// is written into the file for the message of a second start. A lock file removed or replaced
// while the lock is held no longer keeps a second start out: check() tells it and takes the lock
// again where it can. check() may run on another thread than the one that took the lock.
class StorageLock
{
public:
    // The name of the lock file in the storage folder: a dot name, which no scan of archives
    // takes.
    static constexpr const char* FileName = ".veltamc.lock";

    // Another process holds the folder.
    class InUse : public std::runtime_error
    {
    public:
        InUse(const std::string& storagePath, const std::string& pid);
        // The holder's process id, or "unknown".
        const std::string& pid() const { return m_pid; }

    private:
        std::string m_pid;
    };

    // Something other than a regular file of the folder's own (a link, a folder, a FIFO, a
    // device, a file with other names too) stands where the lock file belongs: the folder cannot
    // be held, and nothing is written through it. The text says what it is instead.
    class NotAFile : public std::runtime_error
    {
    public:
        NotAFile(const std::string& storagePath, const std::string& instead);
        // What stands there, "a link, not a regular file" say, for a line that names the lock
        // file already.
        const std::string& instead() const { return m_instead; }

    private:
        std::string m_instead;
    };

    // What to do where no lock file can be made.
    enum Missing
    {
        // Start without the lock, with a warning: the service ran there before and still does.
        Warn,
        // Throw std::runtime_error with the system's reason: a folder chosen now must be usable.
        Refuse,
    };

    // Takes the lock of the storage folder, creating the folder when it is missing. Throws InUse,
    // "Storage <path> is in use by process <pid>", when another process holds it, and NotAFile,
    // "Storage <path> cannot be locked : .veltamc.lock is <kind>, not a regular file", when
    // something else stands in the lock file's place, or "... is a hard link (<n> links), not a
    // file of its own" when the file has other names too.
    explicit StorageLock(const std::string& storagePath, Missing missing = Warn);
    ~StorageLock();
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;

    // Whether this lock already holds the folder, however its path is written.
    bool holds(const std::string& storagePath) const;

    // What check() found.
    struct Check
    {
        // The lock file's path.
        std::string file;
        // What became of the file that was locked, when the name no longer leads to it:
        // "removed" or "replaced"; "" otherwise.
        std::string lost;
        // Why the lock could not be taken again, as long as it cannot ("process <pid> holds it",
        // "it is a link, not a regular file", the system's reason); "" otherwise.
        std::string failure;
        // Whether it has just been taken again.
        bool retaken = false;
    };
    // Whether the file at the lock file's name is still the one locked. When it is not, or has
    // not been since, the lock is taken again as at start: the file is made where the name is
    // free, and a link or a file with other names is never opened. A lock that was never taken
    // (started without it) is left so.
    Check check();

private:
    // Takes the lock as the constructor describes.
    void take(Missing missing);
    // What became of the locked file at its name; "" while the name still leads to it.
    std::string lostAs() const;
    // The process id that the holder wrote, or "unknown" when none can be read in time.
    std::string holder() const;
    void unlocked(int error, Missing missing);

    std::string m_folder;
    std::string m_file;
    // Guards the two below, which check() changes.
    mutable std::mutex m_mutex;
    int m_fd = -1;
    // The lock was held and lost, and is not held again yet.
    bool m_lost = false;
};

} // namespace norva
