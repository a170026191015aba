#pragma once

#include <string>

namespace norva
{

// Holds the storage folder for this process alone: an exclusive flock on a file in it, which
// the system drops when the process ends in any way, kill -9 included. The holder's process id
// is written into the file for the message of a second start.
class StorageLock
{
public:
    // The name of the lock file in the storage folder: a dot name, which no scan of archives
    // takes.
    static constexpr const char* FileName = ".veltamc.lock";

    // Takes the lock of the storage folder, creating the folder when it is missing. Throws
    // std::runtime_error "Storage <path> is in use by process <pid>" when another process
    // holds it. A folder where no lock file can be made (read-only, say) only gets a warning:
    // the service ran there before and still does.
    explicit StorageLock(const std::string& storagePath);
    ~StorageLock();
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;

private:
    // The process id that the holder wrote, or "unknown" when none can be read in time.
    std::string holder() const;
    void unlocked(const std::string& storagePath, int error);

    int m_fd = -1;
};

} // namespace norva
