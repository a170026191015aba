/*
 * Drives Backend::Downloader against FakeBackOffice, which offers real zip archives chunk by
 * chunk, and against BackOfficePeer, which replays scripted replies. The fixture points
 * storagePath into a temporary directory and builds a client and a downloader. connectTo rebuilds
 * both, and since construction creates storage and settles leftover ".part" files, tests that seed
 * the directory call it afterwards. Every download runs under run, which captures the log lines
 * that the checks search. The cases cover the request sequence, the control value, failure codes,
 * refused names and samIds, size and file-count bounds, and recovery of partial downloads.
 */
#include "Downloader.h"

#include "BackOfficePeer.h"
#include "FakeBackOffice.h"
#include "Log.h"
#include "LogCapture.h"
#include "String.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

using Bytes = std::vector<uint8_t>;
using Request = FakeBackOffice::DownloadRequest;

constexpr const char* kAccount = "ACC01";
// Sixteen hex digits, which is the samId form a download accepts.
constexpr const char* kSam = "0102030405060708";

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// A real archive holding one file, offered under the back office's name for it.
FakeBackOffice::OfferedFile archive(const std::string& fileId, const std::string& content, int chunks)
{
    // The name is derived from the file id, the version and the zip bytes. A name built from other
    // bytes therefore carries a CRC that the archive fails, which is how the failure cases provoke
    // a mismatch.
    const Bytes zip = FakeBackOffice::zipArchive({{fileId + ".bin", bytesOf(content)}});
    return {FakeBackOffice::archiveName(fileId, "00000000000002", zip), zip, chunks, "00000000000002"};
}

class DownloaderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Storage sits two levels below the temporary directory. A name escaping it would land in
        // dir/storage, which HostileFileNamesAreRefused inspects.
        storage = Utils::combinePath(dir, "storage/files");
        config = std::make_unique<norva::Config>(Utils::combinePath(dir, "veltamc.conf"));
        // Every reply here comes: the time-out only ends a run on a stalled machine.
        config->setJson(
            {{"backend", {{"storagePath", storage}, {"recvTimeoutMsec", 30000}, {"numberOfRetries", 0}}}});
        // Building the downloader here creates the storage directory, which
        // ConstructionCreatesTheStorageDirectory checks.
        connectTo(office.url());
    }

    void TearDown() override
    {
        // The downloader is dropped before the client it was built from.
        downloader.reset();
        client.reset();
    }

    void connectTo(const std::string& url)
    {
        // The old downloader goes before its client is replaced. The new Downloader then reruns
        // construction: storage creation and the settling of ".part" files.
        downloader.reset();
        client = std::make_unique<Backend::Client>("VELTA-MC");
        client->setConnectTimeout(5000);
        client->setUrl(url);
        downloader = std::make_unique<Backend::Downloader>(*client, *config);
    }

    // Runs the call under a log capture.
    Error run(const std::function<Error()>& call)
    {
        Error result = Error::None;
        // lines is replaced on every call, so logged and count only see the latest run.
        lines = LogCapture::capture([&] { result = call(); });
        return result;
    }

    Error operatingFiles(const std::string& sam = kSam)
    {
        // files is never cleared here. Successive calls append to it until a test clears it.
        return run([&] { return downloader->downloadOperatingFiles(files, kAccount, sam); });
    }

    std::list<std::string> onDisk(const std::string& pattern) const
    {
        return Utils::listFiles(storage, pattern);
    }

    std::string path(const FakeBackOffice::OfferedFile& file) const
    {
        // Every archive is stored under its offered name plus ".dat".
        return Utils::combinePath(storage, file.name + ".dat");
    }

    bool logged(const std::string& text) const { return LogCapture::contains(lines, text); }

    TempDir temp{"veltamc-download"};
    const std::string dir = temp.path;
    std::string storage;
    std::unique_ptr<norva::Config> config;
    FakeBackOffice office;
    std::unique_ptr<Backend::Client> client;
    std::unique_ptr<Backend::Downloader> downloader;
    Backend::Downloader::Files files;
    std::vector<std::string> lines;
};

void expectRequest(const Request& actual, const Request& expected)
{
    EXPECT_EQ(actual.code, expected.code);
    EXPECT_EQ(actual.servAcctId, expected.servAcctId);
    EXPECT_EQ(actual.samId, expected.samId);
    EXPECT_EQ(actual.fileLnkItemId, expected.fileLnkItemId);
    EXPECT_EQ(actual.verClassCd, expected.verClassCd);
    EXPECT_EQ(actual.fileClass, expected.fileClass);
    EXPECT_EQ(actual.newReqYn, expected.newReqYn);
    EXPECT_EQ(actual.lastRcvVer, expected.lastRcvVer);
    EXPECT_EQ(actual.lastRcvNum, expected.lastRcvNum);
}

void expectRequests(const std::vector<Request>& actual, const std::vector<Request>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        expectRequest(actual[i], expected[i]);
    }
}

TEST_F(DownloaderTest, ConstructionCreatesTheStorageDirectory)
{
    EXPECT_TRUE(Utils::pathExists(storage));
    // No reply has come yet, so the control value is all zeros.
    EXPECT_EQ(downloader->downloadControl(), "0000000");
}

TEST_F(DownloaderTest, MultiChunkFileThenTheFileThatItsClosingReplyOpens)
{
    const auto fares = archive("FA605", "fare set of the first operator", 3);
    const auto texts = archive("FA790", "texts", 1);
    office.offerFiles({fares, texts});
    office.setControl("2000000");

    ASSERT_EQ(operatingFiles(), Error::None);

    // Each archive is kept as a closed file under its final name, with no ".part" left over.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]->filepath(), path(fares));
    EXPECT_EQ(files[1]->filepath(), path(texts));
    EXPECT_FALSE(files[0]->isOpen());
    EXPECT_EQ(Utils::readFile(path(fares)), fares.content);
    EXPECT_EQ(Utils::readFile(path(texts)), texts.content);
    EXPECT_TRUE(onDisk("*.part").empty());
    EXPECT_EQ(downloader->downloadControl(), "2000000");

    // The stored archive is a real one: it unpacks to what was put in.
    ASSERT_TRUE(files[0]->extractTo(dir));
    EXPECT_EQ(Utils::readFile(Utils::combinePath(dir, "FA605.bin")),
              bytesOf("fare set of the first operator"));

    const std::string v = "00000000000002";
    const std::string sam = kSam;
    // Traced, five requests. The first asks with link item 00000, newReqYn "0" and zeroed version
    // and number. FA605's chunks 2 and 3 are asked under 00001 with the last number received.
    // 9999999999 confirms FA605, and that closing reply carries FA790's only chunk, so the
    // confirmation under 00002 ends the download.
    expectRequests(office.downloadRequests(),
                   {
                       {"R0016", kAccount, sam, "00000", "1", "", "0", "00000000000000", "0000000000"},
                       {"R0016", kAccount, sam, "00001", "1", "", "1", v, "0000000001"},
                       {"R0016", kAccount, sam, "00001", "1", "", "1", v, "0000000002"},
                       {"R0016", kAccount, sam, "00001", "1", "", "1", v, "9999999999"},
                       {"R0016", kAccount, sam, "00002", "1", "", "1", v, "9999999999"},
                   });

    EXPECT_TRUE(logged("[Backend::Downloader] Sending Operating File first request : accountId=ACC01 "
                       "samId=0102030405060708"));
    EXPECT_TRUE(logged("[Backend::Downloader] Downloading file : " + fares.name + ".dat"));
    // Progress is logged only for chunks after the first. The three-chunk file logs "2 of 3" and
    // "3 of 3", and the one-chunk file logs none, so the count is 2.
    EXPECT_TRUE(logged("[Backend::Downloader] Download progress : 2 of 3"));
    EXPECT_TRUE(logged("[Backend::Downloader] Download progress : 3 of 3"));
    EXPECT_EQ(LogCapture::count(lines, "Download progress"), 2);
    EXPECT_TRUE(logged("[Backend::Downloader] Download complete : " + texts.name + ".dat"));
    EXPECT_EQ(LogCapture::count(lines, "[Backend::Downloader] CRC is valid"), 2);
    EXPECT_EQ(LogCapture::count(lines, "[Backend::Downloader] File completed"), 2);
}

TEST_F(DownloaderTest, FixedAndVariableBlacklists)
{
    const auto fixed = archive("FA307", "fixed card blacklist", 2);
    const auto variable = archive("FA308", "variable card blacklist", 1);
    office.offerBlacklist("1", fixed);
    office.offerBlacklist("3", variable);
    // The three control values are carried by the replies of the three downloads below, in turn.
    office.setControl("2000000", "3000000", "0000000");

    ASSERT_EQ(operatingFiles(), Error::None);
    // With no file offered, the download succeeds with nothing, yet it still takes its reply's
    // control value.
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(downloader->downloadControl(), "2000000");

    ASSERT_EQ(run([&] { return downloader->downloadFixedBlacklist(files, kAccount, kSam); }), Error::None);
    EXPECT_TRUE(
        logged("Downloading Card Blacklist : accountId=ACC01 samId=0102030405060708 fileClass=1 (Fixed)"));
    EXPECT_TRUE(logged("Download progress : 2 of 2"));
    EXPECT_EQ(downloader->downloadControl(), "3000000");

    ASSERT_EQ(run([&] { return downloader->downloadVariableBlacklist(files, kAccount, kSam); }), Error::None);
    EXPECT_TRUE(
        logged("Downloading Card Blacklist : accountId=ACC01 samId=0102030405060708 fileClass=3 (Variable)"));
    EXPECT_EQ(downloader->downloadControl(), "0000000");

    // Both blacklists end up in files, because it is not cleared between the calls.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(Utils::readFile(files[0]->filepath()), fixed.content);
    EXPECT_EQ(Utils::readFile(files[1]->filepath()), variable.content);

    const std::vector<Request> all = office.downloadRequests();
    const std::string sam = kSam;
    const std::string v = "00000000000002";
    // The first request, the R0016 of the operating-file run, is skipped. The fixed list's two
    // chunks take three requests and the variable list's one chunk takes two, each ending in
    // 9999999999.
    expectRequests(std::vector<Request>(all.begin() + 1, all.end()),
                   {
                       {"R0015", kAccount, sam, "", "", "1", "0", "00000000000000", "0000000000"},
                       {"R0015", kAccount, sam, "", "", "1", "1", v, "0000000001"},
                       {"R0015", kAccount, sam, "", "", "1", "1", v, "9999999999"},
                       {"R0015", kAccount, sam, "", "", "3", "0", "00000000000000", "0000000000"},
                       {"R0015", kAccount, sam, "", "", "3", "1", v, "9999999999"},
                   });
}

// Every failure: its result, its log line, and nothing half-written left as "*.dat".
TEST_F(DownloaderTest, FailuresLeaveNoPartialArchive)
{
    // result is the error code expected, line a text the log must contain, control the value
    // downloadControl reports afterwards, and requests how many download requests the fake
    // received.
    struct Case
    {
        const char* name;
        std::function<void(FakeBackOffice&)> setUp;
        bool blacklist;
        int result;
        const char* line;
        const char* control;
        size_t requests;
    };
    const auto good = archive("FA605", "fares", 3);
    auto badCrc = good;
    // A name made from other bytes carries a CRC that the fares archive fails. All three chunks
    // arrive, the check fails, and no closing request follows, giving 3 requests.
    badCrc.name = FakeBackOffice::archiveName("FA605", "00000000000002", bytesOf("other content"));
    // These cases end as follows. Response code 21 becomes the result and still sets the control
    // value. A closing reply failing with 11 after three chunks and its confirmation returns 11
    // and keeps 3000000. A fixed blacklist with nothing offered has a count of 0, and that is an
    // error rather than success.
    const Case cases[] = {
        {"CRC mismatch", [&](FakeBackOffice& o) { o.offerFiles({badCrc}); }, false, 105,
         "[Backend::Downloader] ERROR: CRC is invalid", "0000000", 3},
        {"R4010 in mid-download",
         [&](FakeBackOffice& o)
         {
             o.offerFiles({good});
             o.setFaults({0, 0, 2});
         },
         false, 105, "[Backend::Downloader] ERROR: Received unexpected message. Stopping download process.",
         "0000000", 2},
        {"download not required",
         [&](FakeBackOffice& o)
         {
             o.offerFiles({good});
             o.setControl("2000000");
             o.setFaults({21, 0, 0});
         },
         false, 21,
         "[Backend::Downloader] ERROR: Response code : (21) DOWNLOAD_NOT_REQUIRED (message=FAILED)",
         "2000000", 1},
        {"closing reply fails",
         [&](FakeBackOffice& o)
         {
             o.offerFiles({good});
             o.setControl("3000000");
             o.setFaults({0, 11, 0});
         },
         false, 11, "ERROR: Response code : (11) DATA_FORMAT_ERR (message=FAILED)", "3000000", 4},
        {"blacklist with an empty total count", [](FakeBackOffice&) {}, true, 105,
         "[Backend::Downloader] ERROR: Total count is invalid : 0", "0000000", 1},
        {"blacklist: R4010 in mid-download",
         [&](FakeBackOffice& o)
         {
             o.offerBlacklist("1", good);
             o.setFaults({0, 0, 3});
         },
         true, 105, "ERROR: Received unexpected message. Stopping download process.", "0000000", 3},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh fake, and connectTo points a new downloader at it, so the
        // fixture's office plays no part.
        FakeBackOffice fake;
        c.setUp(fake);
        connectTo(fake.url());
        // files is cleared so that each case proves its failure adds nothing.
        files.clear();
        const Error result =
            c.blacklist ? run([&] { return downloader->downloadFixedBlacklist(files, kAccount, kSam); })
                        : operatingFiles();
        EXPECT_EQ(result.code(), c.result);
        EXPECT_TRUE(logged(c.line));
        EXPECT_EQ(downloader->downloadControl(), c.control);
        EXPECT_EQ(fake.downloadRequests().size(), c.requests);
        EXPECT_TRUE(files.empty());
        // Whatever point the failure reached, neither a final archive nor a partial one is left.
        EXPECT_TRUE(onDisk("*.dat").empty());
        EXPECT_TRUE(onDisk("*.part").empty());
    }
}

TEST_F(DownloaderTest, NoFileOfferedIsSuccessWithNothingWritten)
{
    ASSERT_EQ(operatingFiles(), Error::None);
    EXPECT_TRUE(files.empty());
    // One request is made, and only the first-request line is logged.
    EXPECT_EQ(office.downloadRequests().size(), 1u);
    EXPECT_EQ(LogCapture::count(lines, "[Backend::Downloader]"), 1);
    EXPECT_TRUE(onDisk("").empty());
}

TEST_F(DownloaderTest, AnEmptyReplyBodyReadsAsNoFile)
{
    BackOfficePeer peer;
    // Replies whose payload is empty read as a count of 0. The operating-file download treats that
    // as success, while the fixed blacklist fails with 105.
    peer.script(BackOfficePeer::reply("R2016", {}));
    peer.script(BackOfficePeer::reply("R2015", {}));
    connectTo(peer.url());
    EXPECT_EQ(operatingFiles(), Error::None);
    EXPECT_EQ(downloader->downloadControl(), "0000000");
    EXPECT_EQ(run([&] { return downloader->downloadFixedBlacklist(files, kAccount, kSam); }).code(), 105);
    EXPECT_TRUE(logged("ERROR: Total count is invalid : 0"));
    EXPECT_TRUE(files.empty());
}

TEST_F(DownloaderTest, CompletedFilesStayWhenALaterFileFails)
{
    const auto first = archive("FA605", "fares", 2);
    auto second = archive("FA606", "profiles", 2);
    // The second archive's name is built from other bytes, so its CRC check fails after both of
    // its chunks arrive.
    second.name = FakeBackOffice::archiveName("FA606", "00000000000002", bytesOf("something else"));
    office.offerFiles({first, second});

    EXPECT_EQ(operatingFiles().code(), 105);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->filepath(), path(first));
    EXPECT_EQ(onDisk("*.dat"), std::list<std::string>{path(first)});
    EXPECT_TRUE(onDisk("*.part").empty());
}

TEST_F(DownloaderTest, AFailedDownloadLeavesTheArchiveAlreadyThere)
{
    const auto fares = archive("FA605", "new fares", 3);
    office.offerFiles({fares});
    office.setFaults({0, 0, 3});
    const Bytes old = bytesOf("archive kept from an earlier download");
    // An archive already written under the final name, before any download.
    std::ofstream(path(fares), std::ios::binary).write(reinterpret_cast<const char*>(old.data()), old.size());

    EXPECT_EQ(operatingFiles().code(), 105);
    // The failed download leaves the earlier bytes, because the new file is written under another
    // name and only replaces this one once whole.
    EXPECT_EQ(Utils::readFile(path(fares)), old);
    EXPECT_TRUE(onDisk("*.part").empty());
}

TEST_F(DownloaderTest, HostileFileNamesAreRefused)
{
    // Control characters are logged escaped and backslashes doubled, so a line feed cannot forge
    // a line and no two names look alike.
    const std::pair<const char*, const char*> names[] = {
        {"../escaped", "../escaped"},
        {"sub/dir", "sub/dir"},
        {"..", ".."},
        {".", "."},
        {"back\\slash", "back\\\\slash"},
        {"bell\x07name", "bell\\x07name"},
        {"del\x7Fname", "del\\x7Fname"},
        {"FA605\n[    0.001] forged", "FA605\\x0A[    0.001] forged"},
    };
    // Every name fails with code 100 before anything is written, and the log shows it escaped as
    // listed.
    for (const auto& [name, shown] : names)
    {
        SCOPED_TRACE(name);
        FakeBackOffice fake;
        auto file = archive("FA605", "fares", 1);
        file.name = name;
        fake.offerFiles({file});
        connectTo(fake.url());
        files.clear();
        EXPECT_EQ(operatingFiles().code(), 100);
        EXPECT_TRUE(logged("[Backend::Downloader] ERROR: Could not open file : " +
                           Utils::combinePath(storage, std::string(shown) + ".dat")));
        EXPECT_TRUE(files.empty());
        // Nothing is left in storage, nor in its parent directory, where "../escaped" would
        // resolve.
        EXPECT_TRUE(onDisk("").empty());
        EXPECT_TRUE(Utils::listFiles(Utils::combinePath(dir, "storage"), "").empty());
    }
    // The last name: its line feed shows as "\x0A" in the lines that name it, and in no
    // line of its own.
    EXPECT_TRUE(logged("[Backend::Downloader] Downloading file : FA605\\x0A[    0.001] forged.dat"));
    EXPECT_TRUE(logged("| fileName        : FA605\\x0A[    0.001] forged"));
    // Any captured line mentioning "forged" must also contain the escaped line feed, so none
    // begins with the forged text.
    for (const std::string& line : lines)
        EXPECT_TRUE(line.find("forged") == std::string::npos || line.find("FA605\\x0A") != std::string::npos)
            << line;
}

TEST_F(DownloaderTest, AnInvalidSamIdIsRefusedBeforeAnyExchange)
{
    office.offerFiles({archive("FA605", "fares", 1)});
    const std::function<Error(const std::string&)> calls[] = {
        [&](const std::string& sam) { return downloader->downloadOperatingFiles(files, kAccount, sam); },
        [&](const std::string& sam) { return downloader->downloadFixedBlacklist(files, kAccount, sam); },
        [&](const std::string& sam) { return downloader->downloadVariableBlacklist(files, kAccount, sam); },
    };
    for (const auto& call : calls)
    {
        // A letter beyond F, an inner blank and a sign each make a samId that is not all hex
        // digits.
        for (const char* sam : {"12G4", "0102 03", "-1"})
        {
            SCOPED_TRACE(sam);
            EXPECT_EQ(run([&] { return call(sam); }).code(), 104);
            EXPECT_TRUE(logged(std::string("[Backend::Downloader] ERROR: Invalid samId : ") + sam));
            EXPECT_EQ(downloader->downloadControl(), "0000000");
        }
    }
    // requests() counts every request, not only download requests, so no exchange took place.
    EXPECT_TRUE(office.requests().empty());
    // The client is still usable: a valid download goes through.
    EXPECT_EQ(operatingFiles(), Error::None);
    EXPECT_EQ(files.size(), 1u);
}

TEST_F(DownloaderTest, AFailedExchangeIsReportedWithItsError)
{
    // Nothing listens on a closed port, so sending fails with 102, and the log names the request
    // code.
    connectTo("127.0.0.1:" + std::to_string(TcpPeer::closedPort()));
    EXPECT_EQ(operatingFiles().code(), 102);
    EXPECT_TRUE(logged("[Backend::Downloader] ERROR: Failed to send R0016 : Connection broken"));
    EXPECT_EQ(run([&] { return downloader->downloadVariableBlacklist(files, kAccount, kSam); }).code(), 102);
    EXPECT_TRUE(logged("[Backend::Downloader] ERROR: Failed to send R0015 : Connection broken"));
    EXPECT_EQ(downloader->downloadControl(), "0000000");
}

TEST_F(DownloaderTest, ARemovedStorageDirectoryIsNotRecreated)
{
    const auto fares = archive("FA605", "fares", 1);
    office.offerFiles({fares});
    // Storage is removed after construction, and the download does not create it again. Opening
    // the ".part" fails with 105, and the log shows the system's reason.
    Utils::removePath(storage);
    EXPECT_EQ(operatingFiles().code(), 105);
    EXPECT_TRUE(logged("[Backend::Downloader] ERROR: Could not write file : " + path(fares) +
                       ".part (No such file or directory)"));
    EXPECT_FALSE(Utils::pathExists(storage));
}

// A file in the way of the ".part", of the name that carries its size or of the final name: the
// fault is this machine's, named with its reason. A verified file that could not take its final
// name keeps its ".part", under its size, which the next construction completes once the way is
// clear.
TEST_F(DownloaderTest, LocalFaultsAreNamedAndAVerifiedFileIsKept)
{
    struct Case
    {
        const char* name;
        std::string inTheWay; // what a folder stands in the way of, after the archive's name
        bool partKept;
        const char* reason;
    };
    // The content differs per case, so each case's archive has its own name, and folders left by
    // earlier cases block nothing later.
    const auto fares = [](const char* name) { return archive("FA605", std::string("fares ") + name, 2); };
    // The case name passed here must match the second case's name exactly, so the size is that of
    // the archive the case really downloads.
    const std::string sized = ".dat." + std::to_string(fares("of a sized name").content.size()) + ".part";
    // Traced from the cases: the file is written as ".dat.part", then given its sized ".part"
    // name, then its ".dat" name. A folder at any of these names stops that step. Only when the
    // last step is blocked has the file already been confirmed.
    const Case cases[] = {
        {"the partial file cannot be opened", ".dat.part", false, "a folder, not a regular file"},
        {"of a sized name", sized, false, "Is a directory"},
        {"the verified file cannot be renamed", ".dat", true, "Is a directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto offered = fares(c.name);
        office.offerFiles({offered});
        const std::string blocked = Utils::combinePath(storage, offered.name + c.inTheWay);
        // The folder is made with something inside it, at the name the step needs.
        ASSERT_TRUE(Utils::makePath(Utils::combinePath(blocked, "inside")));
        files.clear();

        EXPECT_EQ(operatingFiles().code(), 105);
        EXPECT_TRUE(
            logged("[Backend::Downloader] ERROR: Could not write file : " + blocked + " (" + c.reason + ")"));
        EXPECT_TRUE(files.empty());
        const std::string part = path(offered) + "." + std::to_string(offered.content.size()) + ".part";
        // The sized partial file stays only in the case where the final rename was blocked.
        EXPECT_EQ(Utils::fileExists(part) && !Utils::pathExists(part), c.partKept);
        const std::string unsized = path(offered) + ".part";
        EXPECT_FALSE(Utils::fileExists(unsized) && !Utils::pathExists(unsized));
        if (!c.partKept)
        {
            EXPECT_NE(office.downloadRequests().back().lastRcvNum, "9999999999") << "not confirmed";
            continue;
        }
        EXPECT_EQ(Utils::readFile(part), offered.content);
        EXPECT_EQ(office.downloadRequests().back().lastRcvNum, "9999999999") << "the file was confirmed";

        Utils::removePath(blocked);
        // A new construction, once the way is clear, turns the kept sized ".part" into the
        // archive.
        lines = LogCapture::capture([&] { connectTo(office.url()); });
        EXPECT_TRUE(logged("[Backend::Downloader] Completed partial download : " +
                           Utils::getFilenameFromFilepath(part)));
        EXPECT_EQ(Utils::readFile(path(offered)), offered.content);
        EXPECT_FALSE(Utils::fileExists(part));
    }
}

// A file is whole only with every byte that its chunks announced: a reply cut short leaves it
// incomplete, even when what came matches the CRC of its name.
TEST_F(DownloaderTest, AFileShortOfTheBytesItsChunksAnnouncedIsNotCompleted)
{
    const Bytes whole = FakeBackOffice::withUnchangedCrc(bytesOf("fares of 2026, cut short by two bytes"));
    const Bytes cut(whole.begin(), whole.end() - 2);
    const std::string name = FakeBackOffice::archiveName("FA605", "00000000000001", whole);
    // The cut content keeps the whole content's name, so its CRC cannot tell them apart. Only the
    // size the chunk announces can.
    ASSERT_EQ(name, FakeBackOffice::archiveName("FA605", "00000000000001", cut));
    BackOfficePeer peer;
    // A single chunk of one: it announces the whole size but brings the cut bytes.
    peer.script(FakeBackOffice::shortChunkReply(name, 1, 1, cut, static_cast<int>(whole.size())));
    connectTo(peer.url());

    EXPECT_EQ(operatingFiles().code(), 105);
    EXPECT_TRUE(logged("[Backend::Downloader] ERROR: File incomplete : " + name + ".dat (" +
                       std::to_string(cut.size()) + " of the " + std::to_string(whole.size()) +
                       " bytes announced)"));
    EXPECT_FALSE(logged("CRC is valid"));
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(onDisk("*").empty());
    // An incomplete file is never confirmed and nothing of it is stored.
    EXPECT_EQ(peer.requests().size(), 1u) << "no closing request";
}

TEST_F(DownloaderTest, SettingsApplyFromTheNextFile)
{
    const auto fares = archive("FA605", "fares", 1);
    office.offerFiles({fares});
    const std::string moved = Utils::combinePath(dir, "elsewhere");
    Utils::makePath(moved);
    // storagePath is changed after construction, and the next download writes there. The folder is
    // made here because downloads do not create storage.
    config->setJson({{"backend", {{"storagePath", moved}}}});
    ASSERT_EQ(operatingFiles(), Error::None);
    EXPECT_EQ(Utils::readFile(Utils::combinePath(moved, fares.name + ".dat")), fares.content);
}

// A file past the size bound fails with nothing of it kept, whether its chunk count announces
// it or its chunks bring it.
TEST_F(DownloaderTest, AFileIsBoundedInSize)
{
    using Office = FakeBackOffice;
    // 61440 bytes, which the first case's log shows.
    const Bytes chunk(60 * 1024, 0x5A);
    struct Case
    {
        const char* name;
        BackOfficePeer::Action first;
        BackOfficePeer::Action next;
        const char* line;
        size_t requests;
    };
    // For the third case, the first chunk is 1 byte and k later chunks give 1 + 61440k bytes. That
    // exceeds 268435456 first at k = 4370, and 4370 requests after the first make 4371 = 2 + 4369.
    const Case cases[] = {
        {"60 KB chunks announced for ever", Office::operatingFileReply("endless", 0x7FFFFFFF, 1, chunk),
         Office::operatingFileReply("endless", 0x7FFFFFFF, 2, chunk),
         "ERROR: File too large : endless.dat (2147483647 chunks of 61440 bytes)", 1},
        {"empty chunks announced for ever", Office::operatingFileReply("endless", 0x7FFFFFFF, 1, {}),
         Office::operatingFileReply("endless", 0x7FFFFFFF, 2, {}),
         "ERROR: File too large : endless.dat (2147483647 chunks of 0 bytes)", 1},
        // 300,000 chunks of one byte would be small; 60 KB chunks follow the first.
        {"chunks larger than announced", Office::operatingFileReply("endless", 300000, 1, {0x01}),
         Office::operatingFileReply("endless", 300000, 2, chunk),
         "ERROR: File too large : endless.dat (more than 268435456 bytes received)",
         2 + Backend::Downloader::MaxFileBytes / chunk.size()},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        BackOfficePeer peer;
        peer.script(c.first);
        // After the scripted first reply, every later request gets the same next reply.
        peer.respond([&](const BackOfficePeer::Request&) { return c.next; });
        connectTo(peer.url());
        files.clear();
        // Thousands of exchanges: only their failure lines are kept.
        const Error result = run(
            [&]
            {
                // The level is set inside the capture, so the thousands of progress lines are not
                // recorded.
                Log::setLevel(Log::Warning);
                return downloader->downloadOperatingFiles(files, kAccount, kSam);
            });
        EXPECT_EQ(result.code(), 105);
        EXPECT_TRUE(logged("[Backend::Downloader] " + std::string(c.line)));
        EXPECT_EQ(peer.requests().size(), c.requests);
        EXPECT_TRUE(files.empty());
        EXPECT_TRUE(onDisk("").empty()) << "nothing of the file stays";
    }
}

TEST_F(DownloaderTest, OneDownloadTakesAtMostAHundredFiles)
{
    // Every closing reply opens another file.
    std::vector<FakeBackOffice::OfferedFile> offered;
    // The loop runs to MaxFilesPerDownload inclusive, so one file more than the bound is offered.
    // Each one-chunk file arrives in the reply confirming the one before.
    for (int i = 0; i <= Backend::Downloader::MaxFilesPerDownload; ++i)
    {
        const Bytes content = bytesOf("file " + std::to_string(i));
        offered.push_back(
            {FakeBackOffice::archiveName(String::format("FA%03d", i), "00000000000002", content), content, 1,
             "00000000000002"});
    }
    office.offerFiles(offered);
    EXPECT_EQ(run(
                  [&]
                  {
                      Log::setLevel(Log::Warning);
                      return downloader->downloadOperatingFiles(files, kAccount, kSam);
                  })
                  .code(),
              105);
    // 101 requests: the first, then one confirmation per completed file. The reply to the
    // hundredth confirmation opens a 101st file, which is refused before it is written.
    EXPECT_TRUE(logged("[Backend::Downloader] ERROR: Too many files in one download : more than 100"));
    ASSERT_EQ(files.size(), 100u) << "the files completed before stay";
    EXPECT_EQ(files.back()->filepath(), path(offered[99]));
    EXPECT_EQ(onDisk("*.dat").size(), 100u);
    EXPECT_FALSE(Utils::fileExists(path(offered[100])));
    EXPECT_TRUE(onDisk("*.part").empty());
    EXPECT_EQ(office.downloadRequests().size(), 101u);
}

// The written bytes are read back for their CRC; a file that cannot be read back fails like
// any other, whatever the read does (throw, or give nothing).
TEST_F(DownloaderTest, AFileThatCannotBeReadBackFails)
{
    const Bytes first = bytesOf("first file");
    const Bytes second = bytesOf("second file, two chunks");
    const std::string firstName = FakeBackOffice::archiveName("FA605", "00000000000001", first);
    const std::string secondName = FakeBackOffice::archiveName("FA606", "00000000000001", second);
    // The unsized partial name the second file is written under.
    const std::string part = Utils::combinePath(storage, secondName + ".dat.part");
    const std::string folder = Utils::combinePath(dir, "a-folder");
    Utils::makePath(folder);

    BackOfficePeer peer;
    peer.script(FakeBackOffice::operatingFileReply(firstName, 1, 1, first));
    // While the second file is written, its name comes to point at a folder.
    FakeBackOffice::scriptUnreadableFile(peer, secondName, second, 6, part, folder);
    connectTo(peer.url());

    EXPECT_EQ(operatingFiles().code(), 105);
    EXPECT_TRUE(logged("[Backend::Downloader] ERROR: Could not read file : " + part));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]->filepath(), Utils::combinePath(storage, firstName + ".dat"));
    EXPECT_FALSE(Utils::fileExists(part)) << "the partial file is gone";
    EXPECT_FALSE(Utils::isSymlink(part));
    EXPECT_EQ(onDisk("*"), std::list<std::string>{Utils::combinePath(storage, firstName + ".dat")});
    // The first request brings file one, its confirmation brings file two's first chunk, and one
    // more request brings its second chunk. The read-back then fails, and no confirmation follows.
    EXPECT_EQ(peer.requests().size(), 3u) << "no closing request for the failed file";
}

// At construction a partial download becomes its archive only when whole: the size its name
// carries and the CRC of its archive's name. One proven not whole is deleted; one without its
// size (an older service's) is kept however its content looks; other files are not touched.
TEST_F(DownloaderTest, PartialFilesAreCompletedAtConstructionOnlyWhenWhole)
{
    // "123456789" matches the CRC 29B1. The cut file matches the CRC of the whole one, two bytes
    // longer.
    const Bytes whole = FakeBackOffice::withUnchangedCrc(bytesOf("fares of 2026"));
    const Bytes cut(whole.begin(), whole.end() - 2);
    // The CRC field of the whole content, shared by the cut content.
    const std::string twin = FakeBackOffice::crcField(whole);
    const std::string sizeOfWhole = std::to_string(whole.size());
    struct Case
    {
        std::string name;
        Bytes content;
        const char* left; // the name left on disk, or "" for none
        const char* line; // what is logged
    };
    // The cases follow these rules. A sized name whose byte count and CRC both match is completed.
    // A wrong count or CRC removes it. An unsized name with a valid CRC is kept. A name or size
    // field that cannot be parsed is kept, and a plain ".dat" is left alone.
    const Case cases[] = {
        {"FA601.1.2.3.29B1.dat.9.part", bytesOf("123456789"), "FA601.1.2.3.29B1.dat",
         "Completed partial download : FA601.1.2.3.29B1.dat.9.part"},
        {"FA602.1.2.3." + twin + ".dat." + sizeOfWhole + ".part", whole, "", ""},
        {"FA603.1.2.3." + twin + ".dat." + sizeOfWhole + ".part", cut, "", ""},
        {"FA604.1.2.3.29B1.dat.11.part", bytesOf("123456789"), "",
         "Removed partial download : FA604.1.2.3.29B1.dat.11.part (9 of the 11 bytes announced)"},
        {"FA605.1.2.3.ABCD.dat.1.part", bytesOf("x"), "",
         "Removed partial download : FA605.1.2.3.ABCD.dat.1.part (CRC is invalid)"},
        {"FA606.1.2.3.ABCD.dat.part", bytesOf("x"), "",
         "Removed partial download : FA606.1.2.3.ABCD.dat.part (CRC is invalid)"},
        {"FA607.dat.part", bytesOf("x"), "", "Removed partial download : FA607.dat.part (CRC is invalid)"},
        {"FA608.1.2.3.29B1.dat.part", bytesOf("123456789"), "FA608.1.2.3.29B1.dat.part",
         "Partial download kept : FA608.1.2.3.29B1.dat.part (its size is not known, so it may not be whole)"},
        {"FA609.dat", bytesOf("x"), "FA609.dat", ""},
        {"notes.part", bytesOf("x"), "notes.part",
         "Partial download kept : notes.part (its name is not that of a partial download)"},
        {"FA610.1.2.3.29B1.9.part", bytesOf("123456789"), "FA610.1.2.3.29B1.9.part",
         "Partial download kept : FA610.1.2.3.29B1.9.part (its name is not that of a partial download)"},
        {"FA611.1.2.3.29B1.dat.9x.part", bytesOf("123456789"), "FA611.1.2.3.29B1.dat.9x.part",
         "Partial download kept : FA611.1.2.3.29B1.dat.9x.part (its size field \"9x\" is not a count)"},
        {"FA612.1.2.3.29B1.dat.-1.part", bytesOf("123456789"), "FA612.1.2.3.29B1.dat.-1.part",
         "Partial download kept : FA612.1.2.3.29B1.dat.-1.part (its size field \"-1\" is not a count)"},
        {"FA613.1.2.3.29B1.dat.0x10.part", bytesOf("123456789"), "FA613.1.2.3.29B1.dat.0x10.part",
         "Partial download kept : FA613.1.2.3.29B1.dat.0x10.part (its size field \"0x10\" is not a count)"},
        {"FA614.1.2.3.29B1.dat.00000000000000000009.part", bytesOf("123456789"),
         "FA614.1.2.3.29B1.dat.00000000000000000009.part",
         "Partial download kept : FA614.1.2.3.29B1.dat.00000000000000000009.part (its size field of 20 "
         "digits is not a count of a file's bytes)"},
        {"FA615.1.2.3.29B1.dat..part", bytesOf("123456789"), "FA615.1.2.3.29B1.dat..part",
         "Partial download kept : FA615.1.2.3.29B1.dat..part (its size field \"\" is not a count)"},
    };
    // The files are written before construction, which is when they are settled.
    for (const Case& c : cases)
        std::ofstream(Utils::combinePath(storage, c.name), std::ios::binary)
            .write(reinterpret_cast<const char*>(c.content.data()),
                   static_cast<std::streamsize>(c.content.size()));
    lines = LogCapture::capture([&] { connectTo(office.url()); });

    std::list<std::string> expected;
    int partials = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // An empty left means construction removed the file.
        if (c.left[0] != '\0')
            expected.push_back(Utils::combinePath(storage, c.left));
        if (c.line[0] != '\0')
        {
            EXPECT_EQ(LogCapture::count(lines, "[Backend::Downloader] " + std::string(c.line)), 1);
        }
        // Only ".part" names get a line, so FA609.dat stays silent.
        partials += Utils::match(c.name, "*.part") ? 1 : 0;
    }
    // One line for each, and no more.
    EXPECT_EQ(LogCapture::count(lines, "Completed partial download : ") +
                  LogCapture::count(lines, "Removed partial download : ") +
                  LogCapture::count(lines, "Partial download kept : "),
              partials);
    // FA602's names are built at run time, so its case leaves both fields empty and its outcome is
    // checked here. FA603's follows.
    const std::string whole602 = "FA602.1.2.3." + twin + ".dat";
    expected.push_back(Utils::combinePath(storage, whole602));
    EXPECT_TRUE(logged("[Backend::Downloader] Completed partial download : " + whole602 + "." + sizeOfWhole +
                       ".part"));
    EXPECT_EQ(Utils::readFile(Utils::combinePath(storage, whole602)), whole);
    EXPECT_TRUE(logged("[Backend::Downloader] Removed partial download : FA603.1.2.3." + twin + ".dat." +
                       sizeOfWhole + ".part (" + std::to_string(cut.size()) + " of the " + sizeOfWhole +
                       " bytes announced)"));
    std::list<std::string> left = onDisk("");
    left.sort();
    expected.sort();
    // Nothing beyond the expected names remains in storage.
    EXPECT_EQ(left, expected);
}

// A verified file whose archive's name a folder holds stays, to be completed once the way is
// clear.
TEST_F(DownloaderTest, AWholePartialThatCannotTakeItsNameIsKept)
{
    const std::string part = Utils::combinePath(storage, "FA609.1.2.3.29B1.dat.9.part");
    std::ofstream(part) << "123456789";
    // A folder holds the archive's name, so the rename is refused.
    Utils::makePath(Utils::combinePath(storage, "FA609.1.2.3.29B1.dat"));
    lines = LogCapture::capture([&] { connectTo(office.url()); });
    EXPECT_TRUE(Utils::fileExists(part));
    EXPECT_TRUE(logged("[Backend::Downloader] Partial download kept : FA609.1.2.3.29B1.dat.9.part (it could "
                       "not be renamed FA609.1.2.3.29B1.dat : Is a directory)"));
}

// What is not a regular file is never opened at construction, whatever its name: each is named,
// with what it is, and left in place. A download whose partial file's name a FIFO holds fails as a
// local fault instead of writing into it.
TEST_F(DownloaderTest, APartialThatIsNotARegularFileIsNamedAndLeftInPlace)
{
    struct Case
    {
        std::string name;
        std::function<void(const std::string&)> make;
        const char* kind;
    };
    const auto fifo = [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); };
    // The link itself is the non-regular entry, pointing at a character device.
    const auto zero = [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); };
    const auto folder = [](const std::string& path) { ASSERT_TRUE(Utils::makePath(path)); };
    const Case cases[] = {
        {"FA601.1.2.3.29B1.dat.9.part", fifo, "a FIFO"},
        {"FA602.1.2.3.29B1.dat.part", fifo, "a FIFO"},
        {"FA603.1.2.3.29B1.dat.9.part", zero, "a link to a character device"},
        {"FA604.1.2.3.29B1.dat.part", zero, "a link to a character device"},
        {"FA605.1.2.3.29B1.dat.9.part", folder, "a folder"},
    };
    for (const Case& c : cases)
        c.make(Utils::combinePath(storage, c.name));
    lines = LogCapture::capture([&] { connectTo(office.url()); });
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LogCapture::count(lines, "[Backend::Downloader] Partial download kept : " + c.name + " (" +
                                               c.kind + ", not a regular file)"),
                  1);
        // symlink_status inspects the link, not its target, so a link counts as still in place.
        EXPECT_TRUE(std::filesystem::symlink_status(Utils::combinePath(storage, c.name)).type() !=
                    std::filesystem::file_type::not_found);
    }
    // Lowercase "partial download" occurs in the completed and removed lines but not in "Partial
    // download kept", so none was completed or removed.
    EXPECT_EQ(LogCapture::count(lines, "partial download"), 0);

    const auto offered = archive("FA606", "fares", 1);
    office.offerFiles({offered});
    const std::string part = path(offered) + ".part";
    // A FIFO at the unsized partial name of a one-chunk file. The download refuses it as a local
    // fault, and the FIFO stays.
    fifo(part);
    EXPECT_EQ(operatingFiles().code(), 105);
    EXPECT_TRUE(logged("[Backend::Downloader] ERROR: Could not write file : " + part +
                       " (a FIFO, not a regular file)"));
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(std::filesystem::status(part).type(), std::filesystem::file_type::fifo);
}

} // namespace
