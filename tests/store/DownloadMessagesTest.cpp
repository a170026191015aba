/*
 * Checks that R0015 and R0016 requests serialize to fixed-width payloads inside a framed body, and
 * that R2015 and R2016 replies parse back into their members and print as dumps. The framing is
 * the code, one version and one revision character, a two-byte length, the payload and a two-byte
 * CRC. Expected payloads are written as hex built from readable text by pad and hexOf. payloadHex
 * cuts the payload out of a serialized body. bodyOf wraps a hex payload in a base Message, so
 * deserialize gets bodies framed like the service's.
 */
#include "R0015.h"
#include "R0016.h"
#include "R2015.h"
#include "R2016.h"

#include "String.h"

#include <gtest/gtest.h>

#include <functional>

namespace
{

using Bytes = std::vector<uint8_t>;
using Backend::Message;

// Text blank-padded to its field width.
std::string pad(const std::string& text, size_t width)
{
    // substr comes first, so a longer text keeps only its leading width bytes. resize then
    // blank-fills the rest: pad("MESSAGE", 20) gives "MESSAGE" followed by 13 blanks.
    std::string field = text.substr(0, width);
    field.resize(width, ' ');
    return field;
}

std::string hexOf(const std::string& text)
{
    // The result is the hex of the text's raw bytes. Character fields can then be written as text
    // and concatenated with plain hex for binary fields such as samId.
    return String::toHex(Bytes(text.begin(), text.end()));
}

// The payload inside a serialized body: after code, version, revision and length.
std::string payloadHex(const Buffer& body)
{
    // The code takes bytes 0 to 4, and version and revision take bytes 5 and 6. That puts the
    // two-byte length at offset 7 and the payload at offset 9, with the CRC in the two bytes after
    // it.
    const size_t length = static_cast<size_t>(body.readInt(7, 2));
    return body.readHex(9, static_cast<int>(length));
}

Buffer bodyOf(const std::string& code, const std::string& payloadHex)
{
    // Frames the payload as a version "1", revision "0" response of the given code, which is the
    // same framing the requests carry.
    return Message(Message::BinaryResponse, code, "1", "0", Buffer(String::fromHex(payloadHex))).serialize();
}

TEST(DownloadRequestTest, PayloadsByteForByte)
{
    // Each case builds its request inside a lambda, so every case starts from default members.
    struct Case
    {
        const char* name;
        std::function<Buffer()> serialize;
        std::string payload;
        // The body size is 9 header bytes, plus the payload, plus 2 CRC bytes. R0016's payload is
        // 10+8+5+1+1+14+10+2 = 51 bytes, giving 62. R0015's is 10+8+1+1+14+10+3 = 47 bytes, giving
        // 58.
        size_t bodySize;
    };
    const std::string zeros14 = hexOf("00000000000000");
    const std::string zeros10 = hexOf("0000000000");
    const Case cases[] = {
        {"R0016 first request",
         []
         {
             Backend::R0016 r;
             r.servAcctId = "ACC01";
             r.samId = "0102030405060708";
             r.fileLnkItemId = "00000";
             r.verClassCd = "1";
             r.newReqYn = "0";
             r.lastRcvVer = "00000000000000";
             r.lastRcvNum = "0000000000";
             return r.serialize();
         },
         hexOf("ACC01     ") + "0102030405060708" + hexOf("00000") + hexOf("1") + hexOf("0") + zeros14 +
             zeros10 + "0000",
         62},
        {"R0016 long account, odd samId, short fields",
         []
         {
             Backend::R0016 r;
             r.servAcctId = "ACCOUNT-NUMBER-1";
             r.samId = "ABC";
             r.fileLnkItemId = "7";
             r.verClassCd = "2";
             r.newReqYn = "1";
             r.lastRcvVer = "20261214";
             r.lastRcvNum = "9999999999";
             return r.serialize();
         },
         hexOf("ACCOUNT-NU") + "0ABC000000000000" + hexOf("7    ") + hexOf("2") + hexOf("1") +
             hexOf(pad("20261214", 14)) + hexOf("9999999999") + "0000",
         62},
        {"R0015 first request, samId cut to eight bytes",
         []
         {
             Backend::R0015 r;
             r.servAcctId = "ACC01";
             r.samId = "0102030405060708090A";
             r.fileClass = "3";
             r.newReqYn = "0";
             r.lastRcvVer = "00000000000000";
             r.lastRcvNum = "0000000000";
             return r.serialize();
         },
         hexOf("ACC01     ") + "0102030405060708" + hexOf("3") + hexOf("0") + zeros14 + zeros10 + "000000",
         58},
        {"R0015 empty members", [] { return Backend::R0015().serialize(); },
         hexOf(pad("", 10)) + "0000000000000000" + hexOf(pad("", 26)) + "000000", 58},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Buffer body = c.serialize();
        EXPECT_EQ(body.size(), c.bodySize);
        EXPECT_EQ(payloadHex(body), c.payload);
        // The version "1" and revision "0" characters sit right after the five-character code.
        EXPECT_EQ(body.readStr(5, 2, ""), "10");
        const int end = static_cast<int>(body.size()) - 2;
        // The last two bytes hold the CRC-16/XMODEM, seeded with 0, of every byte before them,
        // header included.
        EXPECT_EQ(body.readInt(end, 2), Buffer(body.readVec(0, end)).crc16_xmodem(0));
    }
}

TEST(DownloadRequestTest, CodeTypeAndCheckValue)
{
    Backend::R0016 r16;
    Backend::R0015 r15;
    EXPECT_EQ(r16.id(), "R0016");
    EXPECT_EQ(r15.id(), "R0015");
    EXPECT_EQ(r16.type(), Message::BinaryRequest);
    EXPECT_EQ(r15.type(), Message::BinaryRequest);
    // The body is the one the base message makes of the same payload.
    r16.servAcctId = "X";
    const Buffer body = r16.serialize();
    // Rebuilding a body from R0016's own payload through the base Message must give identical
    // bytes, so R0016 adds nothing to the framing.
    const Buffer plain =
        Message(Message::BinaryRequest, "R0016", "1", "0", Buffer(String::fromHex(payloadHex(body))))
            .serialize();
    EXPECT_EQ(body.data(), plain.data());
    // The body is built around its own payload: the message's payload stays untouched.
    EXPECT_EQ(r16.payload().size(), 0u);
}

TEST(DownloadRequestTest, SerializingAgainReflectsOnlyTheNewState)
{
    Backend::R0016 r;
    r.servAcctId = "FIRST";
    r.lastRcvNum = "0000000001";
    // The result of this first serialize is discarded. The second body must carry none of its
    // values.
    r.serialize();
    r.servAcctId = "SECOND";
    r.lastRcvNum = "0000000002";
    const std::string payload = payloadHex(r.serialize());
    // The payload is 51 bytes. lastRcvNum starts at byte 10+8+5+1+1+14 = 39, which is hex offset
    // 78.
    EXPECT_EQ(payload.size(), 51u * 2);
    EXPECT_EQ(payload.substr(0, 20), hexOf("SECOND    "));
    EXPECT_EQ(payload.substr(39 * 2, 20), hexOf("0000000002"));
}

TEST(DownloadRequestTest, ANonHexSamIdThrowsFromSerialize)
{
    Backend::R0016 r;
    r.samId = "12G4";
    // samId is checked for hex digits when serialize runs, not when it is assigned.
    EXPECT_THROW(r.serialize(), std::invalid_argument);
}

// An R2016 header with a distinct marker in every field.
std::string r2016Header(const std::string& responseCd, const std::string& totCnt)
{
    // The layout is: account (10), samId (8 raw bytes), link item (5), version class (1), response
    // code (2), message (20), response date (14), then a one-byte "F" that the dump does not show.
    // After that come the file name (55), the creation date, version and adoption date (14 each),
    // a raw four-byte count, and the download control (7).
    return hexOf("ACCOUNT-01") + "A1B2C3D4E5F60718" + hexOf("LNK01") + hexOf("V") + hexOf(responseCd) +
           hexOf(pad("MESSAGE", 20)) + hexOf("20261214100000") + hexOf("F") +
           hexOf(pad("FA605.00000000000002.20261201.20261130.3A1F", 55)) + hexOf("20261130000000") +
           hexOf("00000000000002") + hexOf("20261201000000") + totCnt + hexOf("2000000");
}

std::string r2015Header(const std::string& responseCd, const std::string& totCnt)
{
    // Compared with R2016, this layout has no link item or version class. It has a fileClass byte
    // ("1") and a spare byte ("S") between the response date and the file name.
    return hexOf("ACCOUNT-01") + "A1B2C3D4E5F60718" + hexOf(responseCd) + hexOf(pad("MESSAGE", 20)) +
           hexOf("20261214100000") + hexOf("1") + hexOf("S") +
           hexOf(pad("FA307.00000000000009.X.Y.BEEF", 55)) + hexOf("20261130000000") +
           hexOf("00000000000009") + hexOf("20261201000000") + totCnt + hexOf("3000000");
}

struct Decoded
{
    // A flat view of a reply and its single record, so both reply types can be compared by one
    // function.
    std::string servAcctId, samId, fileName, versionId, downloadControl, responseMsg;
    int responseCd;
    int totCnt;
    std::string fileNum;
    uint16_t recordLen;
    Bytes fileData;
};

template <class Reply>
Decoded decodedOf(const Reply& r)
{
    // Every reply parsed in these tests holds exactly one record, even one parsed from an empty
    // payload. front() is read right after this check.
    EXPECT_EQ(r.records.size(), 1u);
    const auto& record = r.records.front();
    return {r.servAcctId, r.samId,  r.fileName,     r.versionId,      r.downloadControl, r.responseMsg,
            r.responseCd, r.totCnt, record.fileNum, record.recordLen, record.fileData};
}

void expectDecoded(const Decoded& actual, const Decoded& expected)
{
    EXPECT_EQ(actual.servAcctId, expected.servAcctId);
    EXPECT_EQ(actual.samId, expected.samId);
    EXPECT_EQ(actual.fileName, expected.fileName);
    EXPECT_EQ(actual.versionId, expected.versionId);
    EXPECT_EQ(actual.downloadControl, expected.downloadControl);
    EXPECT_EQ(actual.responseMsg, expected.responseMsg);
    EXPECT_EQ(actual.responseCd, expected.responseCd);
    EXPECT_EQ(actual.totCnt, expected.totCnt);
    EXPECT_EQ(actual.fileNum, expected.fileNum);
    EXPECT_EQ(actual.recordLen, expected.recordLen);
    EXPECT_EQ(actual.fileData, expected.fileData);
}

TEST(DownloadReplyTest, R2016PayloadsToMembers)
{
    const std::string record = hexOf("R") + hexOf("0000000001") + "0004" + "DEADBEEF";
    // These are the values of r2016Header("00", "00000003") plus record. The text fields lose
    // their blank padding, "00" reads as 0, and the record announces 4 bytes.
    const Decoded full = {"ACCOUNT-01",
                          "A1B2C3D4E5F60718",
                          "FA605.00000000000002.20261201.20261130.3A1F",
                          "00000000000002",
                          "2000000",
                          "MESSAGE",
                          0,
                          3,
                          "0000000001",
                          4,
                          {0xDE, 0xAD, 0xBE, 0xEF}};
    struct Case
    {
        const char* name;
        std::string payload;
        Decoded expected;
    };
    Decoded code21 = full;
    code21.responseCd = 21;
    Decoded blankCode = full;
    blankCode.responseCd = 0;
    Decoded longLength = full;
    longLength.recordLen = 0x10;
    Decoded allOnes = full;
    allOnes.totCnt = -1;
    // The cases show the following. Blanks read as code 0, and bytes after the record are ignored.
    // An announced length of 16 is kept while the data holds only the 4 bytes present. A count of
    // FFFFFFFF read into an int gives -1.
    const Case cases[] = {
        {"whole reply", r2016Header("00", "00000003") + record, full},
        {"response code 21", r2016Header("21", "00000003") + record, code21},
        {"response code of blanks", r2016Header("  ", "00000003") + record, blankCode},
        {"bytes after the chunk are ignored", r2016Header("00", "00000003") + record + "FFFF", full},
        {"length beyond the payload", r2016Header("00", "00000003") + hexOf("R0000000001") + "0010DEADBEEF",
         longLength},
        {"count of all ones", r2016Header("00", "FFFFFFFF") + record, allOnes},
        {"payload ends in the file name",
         hexOf("ACCOUNT-01") + "A1B2C3D4E5F60718" + hexOf("LNK01V00MSG") + hexOf(pad("", 17)) +
             hexOf("20261214100000F") + hexOf("FA6"),
         {"ACCOUNT-01", "A1B2C3D4E5F60718", "FA6", "", "", "MSG", 0, 0, "", 0, {}}},
        {"empty payload", "", {"", "", "", "", "", "", 0, 0, "", 0, {}}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Backend::R2016 reply;
        reply.deserialize(bodyOf("R2016", c.payload));
        EXPECT_EQ(reply.id(), "R2016");
        expectDecoded(decodedOf(reply), c.expected);
    }
}

TEST(DownloadReplyTest, R2015PayloadsToMembers)
{
    const std::string record = hexOf("B") + hexOf("0000000007") + "0003" + "010203";
    Backend::R2015 reply;
    // The response code "09" reads as 9. The record's four fields are the same as in R2016.
    reply.deserialize(bodyOf("R2015", r2015Header("09", "00000001") + record));
    expectDecoded(decodedOf(reply), {"ACCOUNT-01",
                                     "A1B2C3D4E5F60718",
                                     "FA307.00000000000009.X.Y.BEEF",
                                     "00000000000009",
                                     "3000000",
                                     "MESSAGE",
                                     9,
                                     1,
                                     "0000000007",
                                     3,
                                     {1, 2, 3}});
    // These members exist only in R2015 and are read from their own bytes.
    EXPECT_EQ(reply.fileClass, "1");
    EXPECT_EQ(reply.spare, "S");
    EXPECT_EQ(reply.records.front().formType, "B");
}

TEST(DownloadReplyTest, EachDeserializeReplacesTheLastReply)
{
    Backend::R2016 reply;
    reply.deserialize(bodyOf("R2016", r2016Header("00", "00000002") + hexOf("R0000000001") + "0002AAAA"));
    // The second deserialize replaces the record of the first one instead of appending to it.
    reply.deserialize(bodyOf("R2016", r2016Header("00", "00000002") + hexOf("R0000000002") + "0001BB"));
    ASSERT_EQ(reply.records.size(), 1u);
    EXPECT_EQ(reply.records.front().fileNum, "0000000002");
    EXPECT_EQ(reply.records.front().fileData, Bytes{0xBB});

    // An empty body clears the fields, yet records still holds one record, with no data.
    reply.deserialize(bodyOf("R2016", ""));
    EXPECT_EQ(reply.fileName, "");
    EXPECT_EQ(reply.totCnt, 0);
    ASSERT_EQ(reply.records.size(), 1u);
    EXPECT_TRUE(reply.records.front().fileData.empty());
}

TEST(DownloadDumpTest, RequestAndReplyDumps)
{
    const std::string border = "+-------------------------------------------------------------+\n";
    Backend::R0015 request;
    request.servAcctId = "ACC01";
    request.samId = "0102";
    request.fileClass = "1";
    request.newReqYn = "0";
    request.lastRcvVer = "00000000000000";
    request.lastRcvNum = "0000000000";
    // A dump is a title line with version and revision, a bordered heading, one aligned "name :
    // value" line per field in payload order, and a closing border.
    EXPECT_EQ(request.toString(), "R0015 (ver: 1, rev: 0)\n" + border + "| R0015\n" + border +
                                      "| messageId       : R0015\n"
                                      "| messageVer      : 1\n"
                                      "| messageRev      : 0\n"
                                      "| servAcctId      : ACC01\n"
                                      "| samId           : 0102\n"
                                      "| fileClass       : 1\n"
                                      "| newReqYn        : 0\n"
                                      "| lastRcvVer      : 00000000000000\n"
                                      "| lastRcvNum      : 0000000000\n" +
                                      border);

    Backend::R0016 r0016;
    const std::string dump16 = r0016.toString();
    // Unset R0016 fields still get their lines, with empty values.
    for (const char* label : {"| fileLnkItemId   : \n", "| verClassCd      : \n"})
        EXPECT_NE(dump16.find(label), std::string::npos) << label;

    Backend::R2016 reply;
    // "-3" parses as a negative code. The count of all ones prints unsigned as 4294967295,
    // although the member reads -1.
    reply.deserialize(bodyOf("R2016", r2016Header("-3", "FFFFFFFF") + hexOf("R0000000001") + "0000"));
    EXPECT_EQ(reply.toString(), "R2016 (ver: 1, rev: 0)\n" + border + "| R2016\n" + border +
                                    "| messageId       : R2016\n"
                                    "| messageVer      : 1\n"
                                    "| messageRev      : 0\n"
                                    "| servAcctId      : ACCOUNT-01\n"
                                    "| samId           : A1B2C3D4E5F60718\n"
                                    "| fileLnkItemId   : LNK01\n"
                                    "| verClassCd      : V\n"
                                    "| responseCd      : -3\n"
                                    "| responseMsg     : MESSAGE\n"
                                    "| responseDate    : 20261214100000\n"
                                    "| fileName        : FA605.00000000000002.20261201.20261130.3A1F\n"
                                    "| createDate      : 20261130000000\n"
                                    "| versionId       : 00000000000002\n"
                                    "| adptDate        : 20261201000000\n"
                                    "| totCnt          : 4294967295\n"
                                    "| downloadControl : 2000000\n"
                                    "| fileNum         : 0000000001\n" +
                                    border);

    Backend::R2015 blacklist;
    blacklist.deserialize(bodyOf("R2015", r2015Header("00", "00000001")));
    const std::string dump15 = blacklist.toString();
    // The fileName line follows fileClass directly and spare is never printed. With no record
    // bytes, fileNum prints empty.
    EXPECT_NE(dump15.find("| fileClass       : 1\n| fileName        : FA307"), std::string::npos);
    EXPECT_EQ(dump15.find("spare"), std::string::npos);
    EXPECT_NE(dump15.find("| fileNum         : \n"), std::string::npos);
}

TEST(DownloadDumpTest, AReplyOfAnotherCodeShowsTheBaseLineOnly)
{
    Backend::R2016 r2016;
    // The title takes its code from the body. For another code, the payload bytes are not printed
    // as fields.
    r2016.deserialize(bodyOf("R4010", "00"));
    EXPECT_EQ(r2016.toString(), "R4010 (ver: 1, rev: 0)\n");
    Backend::R2015 r2015;
    r2015.deserialize(bodyOf("R4010", ""));
    EXPECT_EQ(r2015.toString(), "R4010 (ver: 1, rev: 0)\n");
    // R2015 is a response type, just as both requests are BinaryRequest.
    EXPECT_EQ(Backend::R2015().type(), Message::BinaryResponse);
}

} // namespace
