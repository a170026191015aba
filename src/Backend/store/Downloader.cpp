#include "Downloader.h"

#include "R0015.h"
#include "R0016.h"
#include "R2015.h"
#include "R2016.h"
#include "RegularFile.h"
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
// Suffix of a file until it is complete; the store's "*.dat" scan never matches it. A file is
// "<archive>.part" while it is written, and "<archive>.<bytes>.part" once all the bytes that its
// download announced are there and match the CRC of its name.
constexpr const char* kPartialSuffix = ".part";
// The most digits of a size that a partial's name may carry; more cannot be a file's size.
constexpr size_t kMaxSizeDigits = 18;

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

// The data bytes that the reply's chunk record announces; its data may fall short of them.
template <class Reply>
uint64_t announcedBytesOf(const Reply& reply)
{
    return reply.records.empty() ? 0 : reply.records.front().recordLen;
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

// The written file read back once: all its bytes must be there before their CRC is compared with
// the CRC field of the name. A file whose writes failed or that cannot be read fails like a CRC
// mismatch.
ReadBack readBack(const File& written, uint64_t bytes)
{
    const RegularFile content(written.filepath());
    if (!content.isOpen() || static_cast<uint64_t>(content.size()) != bytes)
        return ReadBack::Unreadable;
    const auto expected = static_cast<unsigned short>(written.extractCRC() & 0xFFFF);
    return File::contentCrc(content) == expected ? ReadBack::Valid : ReadBack::CrcInvalid;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The name under which a verified file of that many bytes waits for its ".dat" name.
std::string verifiedName(const std::string& archive, uint64_t bytes)
{
    return archive + "." + std::to_string(bytes) + kPartialSuffix;
}

// What the name of a partial download tells: the archive it is to become and, once the file was
// whole, its size.
struct Partial
{
    std::string archive;
    bool sized = false;
    uint64_t bytes = 0;
};

bool allDigits(const std::string& text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reads the name of a partial download; "" when it is one of the two forms, else why not.
std::string readPartialName(const std::string& path, Partial& partial)
{
    const std::string held = path.substr(0, path.size() - std::strlen(kPartialSuffix));
    if (endsWith(held, ".dat"))
    {
        partial = {held, false, 0};
        return "";
    }
    const size_t dot = held.rfind('.');
    if (dot == std::string::npos || !endsWith(held.substr(0, dot), ".dat"))
        return "its name is not that of a partial download";
    const std::string digits = held.substr(dot + 1);
    if (!allDigits(digits))
        return "its size field \"" + DownloadLayout::printable(digits) + "\" is not a count";
    if (digits.size() > kMaxSizeDigits)
        return String::format("its size field of %zu digits is not a count of a file's bytes", digits.size());
    partial = {held.substr(0, dot), true, std::stoull(digits)};
    return "";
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
    {
        const std::string kind = RegularFile::notRegular(path + kPartialSuffix);
        if (kind.empty())
            return localFault(path + kPartialSuffix, errno);
        return localFault(path + kPartialSuffix, kind + ", not a regular file");
    }
    uint64_t received = chunk.size();
    uint64_t announced = announcedBytesOf(reply);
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
        announced += announcedBytesOf(reply);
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
    if (received != announced)
    {
        log(Log::Error, "ERROR: File incomplete : %s (%llu of the %llu bytes announced)", name.c_str(),
            static_cast<unsigned long long>(received), static_cast<unsigned long long>(announced));
        discard(written);
        return Error::MalformedResponse;
    }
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
    // The name now carries the size, so that a later start completes this file only as it is now.
    const std::string verified = verifiedName(path, received);
    errno = 0;
    if (!Utils::moveFile(written.filepath(), verified))
    {
        const Error fault = localFault(verified, errno);
        discard(written);
        return fault;
    }

    followUp(request, reply, accountId, samId, kClosingNumber);
    const Error error = exchange(request, reply, true);
    if (error)
    {
        Utils::deleteFile(verified);
        return error;
    }
    // The back office counts the file as delivered now: a failed rename keeps the verified
    // ".part", which the next start completes.
    errno = 0;
    if (!Utils::moveFile(verified, path))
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
    return localFault(path, std::strerror(error != 0 ? error : EIO));
}

Error Downloader::localFault(const std::string& path, const std::string& reason)
{
    log(Log::Error, "ERROR: Could not write file : %s (%s)", DownloadLayout::printable(path).c_str(),
        reason.c_str());
    return Error::MalformedResponse;
}

void Downloader::settlePartials(const std::string& storage)
{
    for (const std::string& path : Utils::listFiles(storage, std::string("*") + kPartialSuffix))
        settlePartial(path);
    for (const std::string& path : Utils::listDirectories(storage, std::string("*") + kPartialSuffix))
        keepPartial(path, RegularFile::notRegular(path) + ", not a regular file");
}

// A partial download becomes its archive only when whole: the size that its name carries, and
// the CRC of its archive's name. One of an older service, named without its size, cannot be told
// whole, so it is kept as it is; one that is proven not whole is deleted. Anything else is kept,
// and every one is named with what became of it.
void Downloader::settlePartial(const std::string& path)
{
    const std::string kind = RegularFile::notRegular(path);
    if (!kind.empty())
        return keepPartial(path, kind + ", not a regular file");
    Partial partial;
    const std::string unnamed = readPartialName(path, partial);
    if (!unnamed.empty())
        return keepPartial(path, unnamed);
    const RegularFile content(path);
    if (!content.isOpen())
        // Not a proof of anything: kept for a start that can read it.
        return keepPartial(path, "it cannot be read : " + content.reason());
    std::string fault;
    if (partial.sized && static_cast<uint64_t>(content.size()) != partial.bytes)
        fault = String::format("%lld of the %llu bytes announced", static_cast<long long>(content.size()),
                               static_cast<unsigned long long>(partial.bytes));
    if (fault.empty() && File::contentCrc(content) != static_cast<uint16_t>(File(path).extractCRC() & 0xFFFF))
        fault = "CRC is invalid";
    const std::string name = DownloadLayout::printable(Utils::getFilenameFromFilepath(path));
    if (!fault.empty())
    {
        errno = 0;
        if (Utils::deleteFile(path))
            log(Log::Warning, "Removed partial download : %s (%s)", name.c_str(), fault.c_str());
        else
            keepPartial(path,
                        fault + "; it could not be removed : " + std::strerror(errno != 0 ? errno : EIO));
        return;
    }
    if (!partial.sized)
        return keepPartial(path, "its size is not known, so it may not be whole");
    errno = 0;
    if (Utils::moveFile(path, partial.archive))
        log(Log::Info, "Completed partial download : %s", name.c_str());
    else
        keepPartial(path, "it could not be renamed " +
                              DownloadLayout::printable(Utils::getFilenameFromFilepath(partial.archive)) +
                              " : " + std::strerror(errno != 0 ? errno : EIO));
}

void Downloader::keepPartial(const std::string& path, const std::string& reason)
{
    log(Log::Warning, "Partial download kept : %s (%s)",
        DownloadLayout::printable(Utils::getFilenameFromFilepath(path)).c_str(), reason.c_str());
}

} // namespace Backend
