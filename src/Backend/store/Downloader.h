#pragma once

#include "Client.h"
#include "Config.h"
#include "Error.h"
#include "File.h"
#include "Logger.h"
#include "Message.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Backend
{

// Fetches operating files ("R0016"/"R2016") and card blacklists
// ("R0015"/"R2015") from the back office chunk by chunk into the storage
// directory, checks each file's CRC against the CRC field of its name and
// confirms it with a closing request.
//
// A file is written as "<fileName>.dat.part". Once it holds every byte that
// its chunks announced and its CRC is valid, it is renamed
// "<fileName>.dat.<bytes>.part", and to "<fileName>.dat" once its closing
// exchange has succeeded, so the store never sees a half-written archive; a
// failed file's partial copy is deleted and an archive already on disk is
// left as it was. A local fault (a file that cannot be opened, written or
// renamed) is answered 105 with its reason; a verified file whose rename
// failed keeps its ".part". At construction, before the store's start-up
// scan, a ".part" whose size is the one its name carries and whose content
// matches the CRC is completed to its ".dat" name; one that is proven not
// whole is deleted; one without its size (an older service's), one whose name
// is of neither form, and one that is not a regular file (never opened) are
// kept; each is named with what became of it. A download is bounded in file
// size and in files per call.
//
// Runs on the caller's thread, one call at a time, without a lock of its own;
// nothing it does throws.
class Downloader : public Basalt::Core::Logger
{
public:
    using Files = std::vector<std::shared_ptr<File>>;

    // Largest file: its announced size (chunk count times the first chunk's
    // size) and the bytes actually received.
    static constexpr int64_t MaxFileBytes = 256LL * 1024 * 1024;
    // Most operating files that one downloadOperatingFiles call fetches.
    static constexpr int MaxFilesPerDownload = 100;

    Downloader(Client& client, norva::Config& config);

    // Every operating file offered in one sequence; each completed file is
    // appended to files, which never shrinks, also when a later file fails.
    Error downloadOperatingFiles(Files& files, const std::string& accountId, const std::string& samId);
    Error downloadFixedBlacklist(Files& files, const std::string& accountId, const std::string& samId);
    Error downloadVariableBlacklist(Files& files, const std::string& accountId, const std::string& samId);
    // The one blacklist of the class ("1" fixed, "3" variable).
    Error downloadBlacklist(Files& files, const std::string& accountId, const std::string& samId,
                            const std::string& fileClass);

    // The download control of the last reply; "0000000" after a failed exchange.
    std::string downloadControl() const;

    // One exchange with the configured read time-out and retries.
    Error tranceive(const Message& request, Message& reply);

private:
    template <class Request, class Reply>
    Error exchange(const Request& request, Reply& reply, bool closing);
    template <class Request, class Reply>
    Error fetchFile(Request& request, Reply& reply, const std::string& accountId, const std::string& samId,
                    std::shared_ptr<File>& file);
    bool acceptSamId(const std::string& samId);
    void discard(File& file);
    // Logs the fault with its reason (errno, or a text); 105.
    Error localFault(const std::string& path, int error);
    Error localFault(const std::string& path, const std::string& reason);
    // Completes, deletes or keeps each partial download of the directory, each with a line.
    void settlePartials(const std::string& storage);
    void settlePartial(const std::string& path);
    void keepPartial(const std::string& path, const std::string& reason);

    Client& client;
    norva::Config& config;
    std::string lastDownloadControl;
};

} // namespace Backend
