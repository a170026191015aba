/*
 * Plays the back-office side of a download exchange on a BackOfficePeer. Each incoming frame goes
 * to respond, which holds m_mutex. "R0016" and "R0015" frames are read by parse at fixed offsets
 * and answered by operatingFiles or blacklist. Any other code gets the reply stored by answer().
 * Replies are built by appending fixed-width fields, and pushFileFields writes the part shared by
 * both layouts. The setters take the same mutex, so a test can change the offer while the peer's
 * thread is answering. The static helpers build scripted replies, CRC-named archive names and ZIP
 * content for tests.
 */
#include "FakeBackOffice.h"

#include "CRC16.h"
#include "String.h"
#include "Utils.h"
#include "WireFields.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace
{

using Bytes = std::vector<uint8_t>;

// A closing request is recognised only by this exact ten-character text in lastRcvNum.
constexpr const char* kClosingNumber = "9999999999";

using WireFields::appendInt;
using WireFields::appendText;

// Odd-length hex gets a leading zero, and the bytes are then cut or zero-padded on the right to
// width. Example: "ABC" becomes "0ABC", which gives two bytes followed by six zero bytes when
// width is 8.
void hexBytes(Bytes& out, const std::string& hex, size_t width)
{
    Bytes bytes = String::fromHex(hex.size() % 2 ? "0" + hex : hex);
    bytes.resize(width, 0);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A payload shorter than the field gives the part that is present, trimmed; an offset past the end
// gives "".
std::string field(const Bytes& payload, size_t offset, size_t width)
{
    if (offset >= payload.size())
        return "";
    const size_t end = std::min(payload.size(), offset + width);
    return String::trim(
        std::string(payload.begin() + static_cast<long>(offset), payload.begin() + static_cast<long>(end)));
}

// Unlike field, this is all or nothing: "" unless all width bytes are present.
std::string hexField(const Bytes& payload, size_t offset, size_t width)
{
    if (offset + width > payload.size())
        return "";
    return String::toHex(payload.data() + offset, width);
}

// What one download reply carries besides its echo of the request.
struct Chunk
{
    std::string fileName;
    std::string versionId;
    // Left at 0 by a default Chunk, which is how a reply says that no file is served.
    int totCnt = 0;
    std::string fileNum;
    Bytes data;
    // The data bytes that the record announces; -1: as many as it carries.
    int announced = -1;
};

// Splits the content into count near-equal slices by integer division; number counts from 1.
// Example: 10 bytes in 3 chunks gives [0,3), [3,6) and [6,10). A chunk count of 0 or less is
// treated as 1.
Chunk chunkOf(const FakeBackOffice::OfferedFile& file, int number)
{
    const int count = std::max(1, file.chunks);
    const size_t size = file.content.size();
    const size_t begin = size * static_cast<size_t>(number - 1) / static_cast<size_t>(count);
    const size_t end = size * static_cast<size_t>(number) / static_cast<size_t>(count);
    Chunk chunk;
    chunk.fileName = file.name;
    chunk.versionId = file.versionId;
    chunk.totCnt = count;
    chunk.fileNum = String::fromInteger(number, 10, 10, '0');
    chunk.data.assign(file.content.begin() + static_cast<long>(begin),
                      file.content.begin() + static_cast<long>(end));
    return chunk;
}

// The part both reply layouts share after their own leading fields.
void pushFileFields(Bytes& out, const Chunk& chunk, const std::string& control)
{
    appendText(out, chunk.fileName, 55);
    appendText(out, "20261130000000", 14);
    appendText(out, chunk.versionId, 14);
    appendText(out, "20261201000000", 14);
    appendInt(out, static_cast<uint32_t>(chunk.totCnt), 4);
    appendText(out, control, 7);
    appendText(out, "1", 1);
    appendText(out, chunk.fileNum, 10);
    // The two-byte length field uses the real data size unless announced overrides it.
    // shortChunkReply uses that override to promise more bytes than follow.
    appendInt(out, chunk.announced < 0 ? chunk.data.size() : static_cast<size_t>(chunk.announced), 2);
    out.insert(out.end(), chunk.data.begin(), chunk.data.end());
}

// A code of 0 gives the text "OK"; any other code gives "FAILED". The code is written as two
// zero-padded digits.
void pushResponse(Bytes& out, int code)
{
    appendText(out, String::fromInteger(code, 10, 2, '0'), 2);
    appendText(out, code ? "FAILED" : "OK", 20);
    appendText(out, "20261214100000", 14);
}

} // namespace

FakeBackOffice::FakeBackOffice()
{
    // All three control keys are preset, because operatingFiles and blacklist read m_control with
    // operator[].
    m_control = {{"R0016", "0000000"}, {"1", "0000000"}, {"3", "0000000"}};
    // respond runs on the peer's thread and captures this. m_peer is the last member declared, so
    // it is destroyed before the state that respond reads.
    m_peer.respond([this](const BackOfficePeer::Request& request) { return respond(request); });
}

void FakeBackOffice::offerFiles(const std::vector<OfferedFile>& files)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Replaces the whole list. Index 0 is the file that fileLnkItemId "00001" refers to.
    m_files = files;
}

void FakeBackOffice::offerBlacklist(const std::string& fileClass, const OfferedFile& file)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blacklists[fileClass] = file;
}

void FakeBackOffice::setControl(const std::string& operatingFiles, const std::string& fixedBlacklist,
                                const std::string& variableBlacklist)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_control = {{"R0016", operatingFiles}, {"1", fixedBlacklist}, {"3", variableBlacklist}};
}

void FakeBackOffice::setFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

void FakeBackOffice::answer(const std::string& requestCode, const std::string& replyCode,
                            const Bytes& payload)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers[requestCode] = {replyCode, payload};
}

// Works only from the peer's record of requests, so it needs no m_mutex. Requests with other codes
// are skipped.
std::vector<FakeBackOffice::DownloadRequest> FakeBackOffice::downloadRequests() const
{
    std::vector<DownloadRequest> result;
    for (const BackOfficePeer::Request& request : m_peer.requests())
    {
        const std::string code = request.code();
        if (code == "R0016" || code == "R0015")
            result.push_back(parse(request));
    }
    return result;
}

// R0016 layout: servAcctId 0-9, samId 10-17, fileLnkItemId 18-22, verClassCd 23, then newReqYn at
// 24, lastRcvVer 25-38 and lastRcvNum 39-48. R0015 puts fileClass at 18, so the shared tail starts
// at 19 instead.
FakeBackOffice::DownloadRequest FakeBackOffice::parse(const BackOfficePeer::Request& request)
{
    const Bytes payload = request.payload();
    DownloadRequest r;
    r.code = request.code();
    r.connection = request.connection;
    r.servAcctId = field(payload, 0, 10);
    r.samId = hexField(payload, 10, 8);
    // The blacklist request has the one-byte fileClass where the other has 6 bytes.
    const size_t rest = r.code == "R0016" ? 24 : 19;
    if (r.code == "R0016")
    {
        r.fileLnkItemId = field(payload, 18, 5);
        r.verClassCd = field(payload, 23, 1);
    }
    else
        r.fileClass = field(payload, 18, 1);
    r.newReqYn = field(payload, rest, 1);
    r.lastRcvVer = field(payload, rest + 1, 14);
    r.lastRcvNum = field(payload, rest + 15, 10);
    return r;
}

BackOfficePeer::Action FakeBackOffice::respond(const BackOfficePeer::Request& request)
{
    const std::string code = request.code();
    // The lock is held until the reply is built, so a concurrent setter cannot change files,
    // control or faults in the middle of one reply.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (code == "R0016")
        return operatingFiles(parse(request));
    if (code == "R0015")
        return blacklist(parse(request));
    const auto found = m_answers.find(code);
    if (found == m_answers.end())
        return BackOfficePeer::Action();
    return BackOfficePeer::reply(found->second.first, found->second.second);
}

BackOfficePeer::Action FakeBackOffice::operatingFiles(const DownloadRequest& request)
{
    // A first request starts at index 0, chunk 1. A continuation stays on the file named by
    // fileLnkItemId and asks for lastRcvNum + 1. A closing request moves to the next file at chunk
    // 1. Example: a closing request with fileLnkItemId "00001" gives index 1, chunk 1 of the
    // second offered file. Once the index passes the last file, the default chunk's totCnt of 0
    // ends the sequence.
    const bool first = request.newReqYn == "0";
    const bool closing = request.lastRcvNum == kClosingNumber;
    const int current = first ? -1 : static_cast<int>(String::toInteger(request.fileLnkItemId, 10)) - 1;
    const int responseCode = first ? m_faults.firstResponseCode : closing ? m_faults.closingResponseCode : 0;
    int index = current;
    int number = static_cast<int>(String::toInteger(request.lastRcvNum, 10)) + 1;
    if (first || closing)
    {
        index = current + 1;
        number = 1;
    }
    // Only a continuation can be replaced by R4010; first and closing requests are never aborted.
    if (!first && !closing && number == m_faults.r4010AtChunk)
        return BackOfficePeer::r4010("DOWNLOAD ABORTED");

    Chunk chunk;
    // A nonzero response code, or an index past the offer, keeps the default chunk, so the reply
    // carries no file.
    if (responseCode == 0 && index >= 0 && static_cast<size_t>(index) < m_files.size())
        chunk = chunkOf(m_files[static_cast<size_t>(index)], number);
    Bytes payload;
    appendText(payload, request.servAcctId, 10);
    hexBytes(payload, request.samId, 8);
    // The 1-based index is echoed in five digits. Example: index 1 gives "00002", which the next
    // continuation parses back to index 1.
    appendText(payload, chunk.totCnt ? String::fromInteger(index + 1, 10, 5, '0') : "00000", 5);
    appendText(payload, "1", 1);
    pushResponse(payload, responseCode);
    appendText(payload, "1", 1);
    pushFileFields(payload, chunk, m_control["R0016"]);
    return BackOfficePeer::reply("R2016", payload);
}

BackOfficePeer::Action FakeBackOffice::blacklist(const DownloadRequest& request)
{
    const bool first = request.newReqYn == "0";
    const bool closing = request.lastRcvNum == kClosingNumber;
    // A first request asks for chunk 1; any later request asks for lastRcvNum + 1.
    const int number = first ? 1 : static_cast<int>(String::toInteger(request.lastRcvNum, 10)) + 1;
    if (!first && !closing && number == m_faults.r4010AtChunk)
        return BackOfficePeer::r4010("DOWNLOAD ABORTED");
    const int responseCode = first ? m_faults.firstResponseCode : closing ? m_faults.closingResponseCode : 0;

    Chunk chunk;
    const auto found = m_blacklists.find(request.fileClass);
    // A class has at most one blacklist file, so a closing request never gets a chunk. An unknown
    // class gets none either.
    if (found != m_blacklists.end() && responseCode == 0 && !closing)
        chunk = chunkOf(found->second, number);
    Bytes payload;
    appendText(payload, request.servAcctId, 10);
    hexBytes(payload, request.samId, 8);
    pushResponse(payload, responseCode);
    appendText(payload, request.fileClass, 1);
    appendText(payload, " ", 1);
    // operator[] adds an entry with empty control when the class is neither "1" nor "3".
    pushFileFields(payload, chunk, m_control[request.fileClass]);
    return BackOfficePeer::reply("R2015", payload);
}

BackOfficePeer::Action FakeBackOffice::operatingFileReply(const std::string& fileName, int totCnt,
                                                          int fileNum, const Bytes& data,
                                                          const std::string& fileLnkItemId)
{
    // An announced value of -1 makes the length field equal the data actually carried.
    return shortChunkReply(fileName, totCnt, fileNum, data, -1, fileLnkItemId);
}

// Echoes a fixed account and samId rather than a request's. The length field claims announced
// bytes, so a value larger than data.size() describes a record cut short.
BackOfficePeer::Action FakeBackOffice::shortChunkReply(const std::string& fileName, int totCnt, int fileNum,
                                                       const Bytes& data, int announced,
                                                       const std::string& fileLnkItemId)
{
    Chunk chunk;
    chunk.fileName = fileName;
    chunk.versionId = "00000000000001";
    chunk.totCnt = totCnt;
    chunk.fileNum = String::fromInteger(fileNum, 10, 10, '0');
    chunk.data = data;
    chunk.announced = announced;
    Bytes payload;
    appendText(payload, "ACC01", 10);
    hexBytes(payload, "0102030405060708", 8);
    appendText(payload, fileLnkItemId, 5);
    appendText(payload, "1", 1);
    pushResponse(payload, 0);
    appendText(payload, "1", 1);
    pushFileFields(payload, chunk, "0000000");
    return BackOfficePeer::reply("R2016", payload);
}

void FakeBackOffice::scriptUnreadableFile(BackOfficePeer& peer, const std::string& fileName,
                                          const Bytes& content, size_t split, const std::string& part,
                                          const std::string& folder)
{
    // split must not exceed content.size(). The first half is scripted at once, with a count of
    // two chunks and fileNum 1.
    const auto middle = content.begin() + static_cast<long>(split);
    peer.script(operatingFileReply(fileName, 2, 1, Bytes(content.begin(), middle), "00002"));
    const Bytes rest(middle, content.end());
    // The lambda copies part, folder, fileName and rest, so they outlive this call. Before it
    // replies with the second chunk, it swaps the partial file for a link to folder. A failed
    // symlink is recorded as a gtest failure, but the chunk is still sent.
    peer.respond(
        [=](const BackOfficePeer::Request&)
        {
            Utils::deleteFile(part);
            EXPECT_EQ(::symlink(folder.c_str(), part.c_str()), 0);
            return operatingFileReply(fileName, 2, 2, rest, "00002");
        });
}

Bytes FakeBackOffice::withUnchangedCrc(const Bytes& content)
{
    // CRC16::xmodem takes the starting value first, as the 0xFFFF start in crcField shows. Each of
    // the 65536 two-byte tails is run on from the content's CRC; a tail that leads back to that
    // same value keeps the CRC of the longer file unchanged.
    const uint16_t crc = CRC16::xmodem(0xFFFF, content);
    for (uint32_t tail = 0; tail <= 0xFFFF; ++tail)
    {
        const Bytes two = {static_cast<uint8_t>(tail >> 8), static_cast<uint8_t>(tail)};
        if (CRC16::xmodem(crc, two) == crc)
        {
            Bytes longer = content;
            longer.insert(longer.end(), two.begin(), two.end());
            return longer;
        }
    }
    // Reached only when no tail matches; the test is marked failed and the content comes back
    // unchanged.
    ADD_FAILURE() << "no two bytes keep the CRC";
    return content;
}

std::string FakeBackOffice::crcField(const Bytes& content)
{
    // Four zero-padded upper-case hex digits. Example: a CRC of 0x1A2 gives "01A2".
    return String::toUpper(String::fromInteger(CRC16::xmodem(0xFFFF, content), 16, 4, '0'));
}

std::string FakeBackOffice::archiveName(const std::string& fileId, const std::string& versionId,
                                        const Bytes& content)
{
    // Only fileId, versionId and the CRC vary; the two middle fields are always the same fixed
    // texts.
    return fileId + "." + versionId + ".20261201.20261130." + crcField(content);
}

Bytes FakeBackOffice::zipArchive(const std::vector<std::pair<std::string, Bytes>>& entries)
{
    std::vector<ZipEntry> stored;
    for (const auto& entry : entries)
        stored.push_back({entry.first, entry.second});
    return ZipWriter::build(stored);
}
