#pragma once

#include "BackOfficePeer.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// A fake back office on 127.0.0.1 (ephemeral port) that serves operating files and card
// blacklists chunk by chunk, as the downloader fetches them, and answers "send" requests
// with fixed replies. It is built on BackOfficePeer: every request frame is recorded, and the
// answer is computed from the request.
//
// Download exchange it plays ("R0016" -> "R2016" for operating files, "R0015" -> "R2015" for
// the blacklist of a file class):
//   first request (newReqYn "0")          -> chunk 1 of the first file (totCnt 0: no file)
//   continuation (lastRcvNum = chunk k)   -> chunk k + 1 of the same file
//   closing request (lastRcvNum 9999999999) -> chunk 1 of the next operating file, or a
//                                            reply with totCnt 0 when none is left
// Operating files are told apart by fileLnkItemId ("00001" for the first offered file, ...).
// Every reply echoes the request's servAcctId and samId and carries the download control
// set with setControl().
//
//     FakeBackOffice office;
//     const auto zip = FakeBackOffice::zipArchive({{"FA307.dat", blacklistBytes}});
//     office.offerBlacklist("1", {FakeBackOffice::archiveName("FA307", "00000000000009", zip), zip});
//     office.setControl("2000000");          // after the operating files: fetch the fixed list
//     client.setUrl(office.url());
//     ... downloader.downloadOperatingFiles(...), downloader.downloadFixedBlacklist(...) ...
//     EXPECT_EQ(office.downloadRequests().at(0).newReqYn, "0");
//
// "send" requests: answer() gives the reply of a request code; a request that nothing answers
// gets no reply at all (the client runs into its read time-out). One object is one endpoint:
// for "VELTA-MC", "DRUMO-MC" and "SMC" start three and put their url() in the settings.
//
// All members may be called from any thread; the peer answers on its own thread and stops
// within ~50 ms when the object is destroyed.
class FakeBackOffice
{
public:
    // One file on offer: its name without ".dat" (dot-separated fields, the CRC-16 of the
    // content in field 4; see archiveName), its bytes, and the number of chunks it is sent in.
    struct OfferedFile
    {
        std::string name;
        std::vector<uint8_t> content;
        int chunks = 3;
        std::string versionId = "00000000000001";
    };

    // Misbehaviours of the download exchange.
    struct Faults
    {
        int firstResponseCode = 0;   // response code of the reply to a first request; no file then
        int closingResponseCode = 0; // response code of the replies to closing requests
        int r4010AtChunk = 0;        // > 1: "R4010" instead of this chunk of every file
    };

    // A download request as the fake read it (texts trimmed, samId as upper-case hex).
    struct DownloadRequest
    {
        std::string code;
        std::string servAcctId;
        std::string samId;
        std::string fileLnkItemId; // "R0016" only
        std::string verClassCd;    // "R0016" only
        std::string fileClass;     // "R0015" only
        std::string newReqYn;
        std::string lastRcvVer;
        std::string lastRcvNum;
        int connection = 0;
    };

    FakeBackOffice();

    // "127.0.0.1:<port>", for Backend::Client::setUrl.
    std::string url() const { return m_peer.url(); }
    const std::string& host() const { return m_peer.host(); }
    uint16_t port() const { return m_peer.port(); }

    // Operating files, served in this order by one "R0016" sequence.
    void offerFiles(const std::vector<OfferedFile>& files);
    // The blacklist of a file class ("1" fixed, "3" variable); none offered: totCnt 0.
    void offerBlacklist(const std::string& fileClass, const OfferedFile& file);
    // Download control of the "R2016" replies and of the "R2015" replies per class.
    void setControl(const std::string& operatingFiles, const std::string& fixedBlacklist = "0000000",
                    const std::string& variableBlacklist = "0000000");
    void setFaults(const Faults& faults);
    // The reply to a "send" request code, e.g. answer("R0005", "R2005", payload).
    void answer(const std::string& requestCode, const std::string& replyCode,
                const std::vector<uint8_t>& payload);

    // Every request frame received, in arrival order.
    std::vector<BackOfficePeer::Request> requests() const { return m_peer.requests(); }
    bool waitRequests(size_t count, int timeoutMs) const { return m_peer.waitRequests(count, timeoutMs); }
    // The "R0015" and "R0016" requests among them, read field by field.
    std::vector<DownloadRequest> downloadRequests() const;
    int connections() const { return m_peer.connections(); }

    // "<fileId>.<versionId>.20261201.20261130.<CRC>", the CRC-16/IBM-3740 of the content as
    // four upper-case hex digits, as the back office names its files.
    static std::string archiveName(const std::string& fileId, const std::string& versionId,
                                   const std::vector<uint8_t>& content);
    static std::string crcField(const std::vector<uint8_t>& content);
    // A "R2016" reply with response code 0 carrying one chunk, for scripted peers that play
    // what the fake never does (a chunk count or a file name of their own).
    static BackOfficePeer::Action operatingFileReply(const std::string& fileName, int totCnt, int fileNum,
                                                     const std::vector<uint8_t>& data,
                                                     const std::string& fileLnkItemId = "00001");
    // The same reply whose record announces `announced` data bytes, more than it carries when
    // larger than the data: the chunk of a reply cut short.
    static BackOfficePeer::Action shortChunkReply(const std::string& fileName, int totCnt, int fileNum,
                                                  const std::vector<uint8_t>& data, int announced,
                                                  const std::string& fileLnkItemId = "00001");
    // The content followed by the two bytes after which its CRC-16 is again the content's own:
    // cut by those two bytes, the longer file still matches the CRC of its name.
    static std::vector<uint8_t> withUnchangedCrc(const std::vector<uint8_t>& content);
    // Scripts a file of two chunks, the second of them "00002" of the download, whose partial
    // file `part` becomes a link to `folder` before the second chunk comes: what is written
    // cannot be read back.
    static void scriptUnreadableFile(BackOfficePeer& peer, const std::string& fileName,
                                     const std::vector<uint8_t>& content, size_t split,
                                     const std::string& part, const std::string& folder);
    // A ZIP archive of the entries (stored, not compressed), which unzip accepts.
    static std::vector<uint8_t>
    zipArchive(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries);

private:
    static DownloadRequest parse(const BackOfficePeer::Request& request);
    BackOfficePeer::Action respond(const BackOfficePeer::Request& request);
    BackOfficePeer::Action operatingFiles(const DownloadRequest& request);
    BackOfficePeer::Action blacklist(const DownloadRequest& request);

    mutable std::mutex m_mutex;
    std::vector<OfferedFile> m_files;
    std::map<std::string, OfferedFile> m_blacklists;
    std::map<std::string, std::string> m_control;
    Faults m_faults;
    std::map<std::string, std::pair<std::string, std::vector<uint8_t>>> m_answers;
    BackOfficePeer m_peer;
};
