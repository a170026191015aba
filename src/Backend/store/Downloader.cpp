#include "Downloader.h"

#include "CRC16.h"
#include "R0015.h"
#include "R0016.h"
#include "R2015.h"
#include "R2016.h"
#include "String.h"
#include "Utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>

namespace Backend
{

namespace
{

constexpr const char* kNoControl = "0000000";
constexpr const char* kFirstVersion = "00000000000000";
constexpr const char* kFirstNumber = "0000000000";
constexpr const char* kClosingNumber = "9999999999";
// Suffix of a file while it is written; the store's "*.dat" scan never matches it.
constexpr const char* kPartialSuffix = ".part";

// What identifies the file within its kind is carried from the last reply.
void carryFileKind(R0016& request, const R2016& reply)
{
    request.fileLnkItemId = reply.fileLnkItemId;
    request.verClassCd = reply.verClassCd;
}

void carryFileKind(R0015& request, const R2015& reply)
{
    request.fileClass = reply.fileClass;
}

// The first request of a download: nothing of the file received yet.
template <class Request>
void opening(Request& request, const std::string& accountId, const std::string& samId)
{
    request.servAcctId = accountId;
    request.samId = samId;
    request.newReqYn = "0";
    request.lastRcvVer = kFirstVersion;
    request.lastRcvNum = kFirstNumber;
}

// A request that follows a reply: it goes on with the file and version that the reply names.
template <class Request, class Reply>
void followUp(Request& request, const Reply& reply, const std::string& accountId, const std::string& samId,
              const std::string& lastRcvNum)
{
    request.servAcctId = accountId;
    request.samId = samId;
    carryFileKind(request, reply);
    request.newReqYn = "1";
    request.lastRcvVer = reply.versionId;
    request.lastRcvNum = lastRcvNum;
}

template <class Reply>
std::vector<unsigned char> chunkOf(const Reply& reply)
{
    return reply.records.empty() ? std::vector<unsigned char>() : reply.records.front().fileData;
}

template <class Reply>
std::string chunkNumberOf(const Reply& reply)
{
    return reply.records.empty() ? std::string() : reply.records.front().fileNum;
}

// A name from the back office must stay one plain entry of the storage
// directory: no separators, no "." or "..", no control characters.
bool safeFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c)
                        {
                            const auto byte = static_cast<unsigned char>(c);
                            return c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F;
                        });
}

enum class ReadBack
{
    Valid,
    CrcInvalid,
    Unreadable,
};

// The written file read back once: all its bytes must be there before their
// CRC is compared with the CRC field of the name. A file whose writes failed
// or that cannot be read fails like a CRC mismatch.
ReadBack readBack(const File& written, uint64_t bytes)
{
    std::vector<unsigned char> content;
    try
    {
        content = Utils::readFile(written.filepath());
    }
    catch (const std::exception&)
    {
        return ReadBack::Unreadable;
    }
    if (content.size() != bytes)
        return ReadBack::Unreadable;
    const auto expected = static_cast<unsigned short>(written.extractCRC() & 0xFFFF);
    return CRC16::xmodem(0xFFFF, content) == expected ? ReadBack::Valid : ReadBack::CrcInvalid;
}

} // namespace

Downloader::Downloader(Client& client, norva::Config& config)
    : Basalt::Core::Logger("Backend::Downloader"), client(client), config(config),
      lastDownloadControl(kNoControl)
{
    const std::string storage = config.backend().storagePath;
    if (!Utils::pathExists(storage))
        Utils::makePath(storage);
    settlePartials(storage);
}

Error Downloader::downloadOperatingFiles(Files& files, const std::string& accountId, const std::string& samId)
{
    if (!acceptSamId(samId))
        return Error::MalformedRequest;
    log(Log::Info, "Sending Operating File first request : accountId=%s samId=%s",
        String::clip(accountId).c_str(), samId.c_str());
    R0016 request;
    R2016 reply;
    opening(request, accountId, samId);
    request.fileLnkItemId = "00000";
    request.verClassCd = "1";
    Error error = exchange(request, reply, false);
    // The reply to each closing request may open the next file.
    for (int opened = 1; !error && reply.totCnt >= 1; ++opened)
    {
        if (opened > MaxFilesPerDownload)
        {
            log(Log::Error, "ERROR: Too many files in one download : more than %d", MaxFilesPerDownload);
            return Error::MalformedResponse;
        }
        std::shared_ptr<File> file;
        error = fetchFile(request, reply, accountId, samId, file);
        if (!error)
        {
            files.push_back(file);
            log(Log::Info, "File completed");
        }
    }
    return error;
}

Error Downloader::downloadFixedBlacklist(Files& files, const std::string& accountId, const std::string& samId)
{
    return downloadBlacklist(files, accountId, samId, "1");
}

Error Downloader::downloadVariableBlacklist(Files& files, const std::string& accountId,
                                            const std::string& samId)
{
    return downloadBlacklist(files, accountId, samId, "3");
}

Error Downloader::downloadBlacklist(Files& files, const std::string& accountId, const std::string& samId,
                                    const std::string& fileClass)
{
    if (!acceptSamId(samId))
        return Error::MalformedRequest;
    log(Log::Info, "Downloading Card Blacklist : accountId=%s samId=%s fileClass=%s (%s)",
        String::clip(accountId).c_str(), samId.c_str(), fileClass.c_str(),
        fileClass == "1" ? "Fixed" : "Variable");
    R0015 request;
    R2015 reply;
    opening(request, accountId, samId);
    request.fileClass = fileClass;
    Error error = exchange(request, reply, false);
    if (error)
        return error;
    if (reply.totCnt < 1)
    {
        log(Log::Error, "ERROR: Total count is invalid : %d", reply.totCnt);
        return Error::MalformedResponse;
    }
    std::shared_ptr<File> file;
    error = fetchFile(request, reply, accountId, samId, file);
    if (error)
        return error;
    files.push_back(file);
    log(Log::Info, "File completed");
    return Error::None;
}

std::string Downloader::downloadControl() const
{
    return lastDownloadControl.empty() ? kNoControl : lastDownloadControl;
}

Error Downloader::tranceive(const Message& request, Message& reply)
{
    const norva::Config::Backend settings = config.backend();
    lastDownloadControl.clear();
    try
    {
        return client.tranceive(request, reply, settings.recvTimeoutMsec, settings.numberOfRetries);
    }
    catch (const std::exception& e)
    {
        // A request that cannot be encoded never reaches the wire.
        log(Log::Error, "ERROR: %s", e.what());
        return Error::MalformedRequest;
    }
}

// One exchange and the checks of its reply; a closing reply may carry any code.
template <class Request, class Reply>
Error Downloader::exchange(const Request& request, Reply& reply, bool closing)
{
    const Error error = tranceive(request, reply);
    if (error)
    {
        log(Log::Error, "ERROR: Failed to send %s : %s", request.id().c_str(), error.what());
        return error;
    }
    if (!closing && reply.id() == "R4010")
    {
        log(Log::Error, "ERROR: Received unexpected message. Stopping download process.");
        return Error::MalformedResponse;
    }
    lastDownloadControl = reply.downloadControl;
    if (reply.responseCd != 0)
    {
        const Error response(reply.responseCd);
        log(Log::Error, "ERROR: Response code : (%d) %s (message=%s)", reply.responseCd, response.what(),
            reply.responseMsg.c_str());
        return response;
    }
    return Error::None;
}

// Fetches the file that the reply in hand opens: its first chunk is in that
// reply, the others follow one exchange each, then the CRC check and the
// closing exchange. Only then does the file get its ".dat" name.
template <class Request, class Reply>
Error Downloader::fetchFile(Request& request, Reply& reply, const std::string& accountId,
                            const std::string& samId, std::shared_ptr<File>& file)
{
    const std::string path = Utils::combinePath(config.backend().storagePath, reply.fileName + ".dat");
    const std::string name = DownloadLayout::printable(Utils::getFilenameFromFilepath(path));
    log(Log::Info, "Downloading file : %s", name.c_str());
    const int64_t total = reply.totCnt;
    std::vector<unsigned char> chunk = chunkOf(reply);
    // An empty first chunk still counts as one byte per chunk, so the count itself is bounded.
    if (total * std::max<int64_t>(1, static_cast<int64_t>(chunk.size())) > MaxFileBytes)
    {
        log(Log::Error, "ERROR: File too large : %s (%lld chunks of %zu bytes)", name.c_str(),
            static_cast<long long>(total), chunk.size());
        return Error::MalformedResponse;
    }
    if (!safeFileName(reply.fileName))
    {
        log(Log::Error, "ERROR: Could not open file : %s", DownloadLayout::printable(path).c_str());
        return Error::RequestNotSupported;
    }
    File written;
    errno = 0;
    if (!written.open(path + kPartialSuffix, File::Write))
        return localFault(path + kPartialSuffix, errno);
    uint64_t received = chunk.size();
    written.write(chunk);
    for (int64_t number = 2; number <= total && written.writeError() == 0; ++number)
    {
        log(Log::Info, "Download progress : %d of %d", static_cast<int>(number), static_cast<int>(total));
        followUp(request, reply, reply.servAcctId, reply.samId, chunkNumberOf(reply));
        const Error error = exchange(request, reply, false);
        if (error)
        {
            discard(written);
            return error;
        }
        chunk = chunkOf(reply);
        received += chunk.size();
        if (received > static_cast<uint64_t>(MaxFileBytes))
        {
            log(Log::Error, "ERROR: File too large : %s (more than %lld bytes received)", name.c_str(),
                static_cast<long long>(MaxFileBytes));
            discard(written);
            return Error::MalformedResponse;
        }
        written.write(chunk);
    }
    if (!written.flush())
    {
        const Error fault = localFault(written.filepath(), written.writeError());
        discard(written);
        return fault;
    }
    written.close();
    log(Log::Info, "Download complete : %s", name.c_str());
    const ReadBack check = readBack(written, received);
    if (check != ReadBack::Valid)
    {
        if (check == ReadBack::Unreadable)
            log(Log::Error, "ERROR: Could not read file : %s",
                DownloadLayout::printable(written.filepath()).c_str());
        else
            log(Log::Error, "ERROR: CRC is invalid");
        discard(written);
        return Error::MalformedResponse;
    }
    log(Log::Info, "CRC is valid");

    followUp(request, reply, accountId, samId, kClosingNumber);
    const Error error = exchange(request, reply, true);
    if (error)
    {
        discard(written);
        return error;
    }
    // The back office counts the file as delivered now: a failed rename keeps the verified
    // ".part", which the next start completes.
    errno = 0;
    if (!Utils::moveFile(written.filepath(), path))
        return localFault(path, errno);
    // The file handed on names the archive under its final ".dat" path and
    // holds nothing open: the store opens the archive itself when it needs the content.
    file = std::make_shared<File>(path);
    return Error::None;
}

// A SAM id goes on the wire as hexadecimal bytes; anything else is refused
// before the first exchange.
bool Downloader::acceptSamId(const std::string& samId)
{
    if (std::all_of(samId.begin(), samId.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return true;
    log(Log::Error, "ERROR: Invalid samId : %s", String::clip(samId).c_str());
    lastDownloadControl.clear();
    return false;
}

void Downloader::discard(File& file)
{
    file.close();
    Utils::deleteFile(file.filepath());
}

// A fault of this machine (a full disk, a file in the way), named as one and not as a bad file
// from the back office.
Error Downloader::localFault(const std::string& path, int error)
{
    log(Log::Error, "ERROR: Could not write file : %s (%s)", DownloadLayout::printable(path).c_str(),
        std::strerror(error != 0 ? error : EIO));
    return Error::MalformedResponse;
}

void Downloader::settlePartials(const std::string& storage)
{
    for (const std::string& path : Utils::listFiles(storage, std::string("*.dat") + kPartialSuffix))
    {
        const std::string name = DownloadLayout::printable(Utils::getFilenameFromFilepath(path));
        if (!File(path).crcValid())
        {
            if (Utils::deleteFile(path))
                log(Log::Info, "Removed partial download : %s", name.c_str());
            continue;
        }
        const std::string archive = path.substr(0, path.size() - std::strlen(kPartialSuffix));
        errno = 0;
        if (Utils::moveFile(path, archive))
            log(Log::Info, "Completed partial download : %s", name.c_str());
        else
            localFault(archive, errno);
    }
}

} // namespace Backend
