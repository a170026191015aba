/*
 * Checks MessageParser::parse, which picks a decoder by the Message's code from m_handlers and
 * turns its payload into {"messageId", "params"}, or just {"messageId"} for an unknown code. Flat
 * replies are checked against payloads built from compact layout strings. R2010, R2016, R2141 and
 * R2143 add record lists under "data". Parsing pops the payload, so a second parse of the same
 * Message sees nothing. Password fields are deciphered and hashed through Helpers, with the
 * operator pass key set by a fixture. sensitiveRanges reports secret byte spans without moving the
 * cursor.
 */
#include "MessageParser.h"

#include "Helpers.h"
#include "LogCapture.h"
#include "String.h"
#include "Waits.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

namespace
{

using Backend::ByteRange;
using Backend::Message;
using Backend::MessageParser;
using nlohmann::ordered_json;

// Wraps a payload as a BinaryResponse carrying the given code; the other two strings are passed
// through unchanged.
std::shared_ptr<Message> reply(const std::string& code, const std::vector<unsigned char>& payload)
{
    return std::make_shared<Message>(Message::BinaryResponse, code, "1", "0", Buffer(payload));
}

// A layout written as "key:KW ..." with K one of S (text), H (hex), I (integer), D (date),
// N (decimal text), Z (enciphered password, sent as zero bytes) and W the width; the key "-"
// marks a field that is read and dropped. Every field gets a marker of its own that fills its
// whole width, so a wrong width or order shifts the markers of the fields after it.
struct Generated
{
    std::vector<unsigned char> payload;
    ordered_json params;
};

// Each token is split at its last colon into key, kind letter and width. The field index i picks a
// marker, and i counts dropped "-" fields too. Example: an I2 field at index 6 writes bytes 0x16
// 0x16 and expects 0x1616. D and N ignore the width: D writes 8 digits, with month i%12+1 and day
// i%28+1, and expects the dashed date; N writes i as three digits and expects the number i.
Generated generate(const std::string& layout)
{
    static const std::string marks = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    Generated out;
    std::istringstream tokens(layout);
    std::string token;
    for (int i = 0; tokens >> token; ++i)
    {
        const size_t colon = token.rfind(':');
        const std::string key = token.substr(0, colon);
        const char kind = token[colon + 1];
        const int width = std::stoi(token.substr(colon + 2));
        std::vector<unsigned char> field;
        ordered_json value;
        switch (kind)
        {
        case 'S':
            field.assign(width, static_cast<unsigned char>(marks[i % marks.size()]));
            value = std::string(width, marks[i % marks.size()]);
            break;
        case 'H':
            field.assign(width, static_cast<unsigned char>(0x80 + i));
            // The expected value is the marker bytes in hex, 2 digits per byte.
            value = String::toHex(field);
            break;
        case 'I':
        {
            field.assign(width, static_cast<unsigned char>(0x10 + i));
            long number = 0;
            for (unsigned char b : field)
                number = (number << 8) | b;
            value = number;
            break;
        }
        case 'D':
        {
            const std::string date = String::format("2024%02d%02d", i % 12 + 1, i % 28 + 1);
            field.assign(date.begin(), date.end());
            value = String::format("2024-%02d-%02d", i % 12 + 1, i % 28 + 1);
            break;
        }
        case 'N':
        {
            const std::string digits = String::format("%03d", i);
            field.assign(digits.begin(), digits.end());
            value = i;
            break;
        }
        case 'Z':
            field.assign(width, 0);
            // Z writes zero bytes and expects 2 × width '0' characters back.
            value = std::string(2 * width, '0');
            break;
        }
        out.payload.insert(out.payload.end(), field.begin(), field.end());
        if (key != "-")
            out.params[key] = value;
    }
    return out;
}

// size is the byte count the layout must produce, a check that the layout string itself is right.
struct LayoutCase
{
    const char* code;
    const char* layout;
    size_t size;
};

const char* const R2038Layout =
    "servAcctId:S10 samId:H8 responseCd:S2 responseMsg:S20 responseDate:S14 downloadControl:S7 -:I2";
const char* const R2036Layout = "servAcctId:S10 lsamLoadPurAmt:I4 lsamLoadPassCnt:I4 lsamLoadPassDay:I4 "
                                "lsamLoadPassMin:I4 hsmTrnsctnSeq:I4 "
                                "trnsctnDate:S14 sign2:H4 hsmCreatRandomNum:H8 reqDate:S14 responseCd:S2 "
                                "responseMsg:S20 responseDate:S14 "
                                "downloadControl:S7 -:I2";
const char* const R2321Layout =
    "servAcctId:S10 samId:H8 rcvNum:I4 responseCd:S2 responseMsg:S20 responseDate:S14 "
    "downloadControl:S7 -:I2";
// This prefix ends in a blank so that text appended by layoutOf starts a new token.
const char* const SubsidyReload =
    "servAcctId:S10 samId:H8 subsidyReloadNum:S18 cardNum:H8 trnsctnType:S2 purseReloadAmt:I4 regionId:S3 "
    "agencyId:S3 prodGroupId:S3 prodDetailId:S3 discntProfileGroupCd:S3 discntProfileCd:S3 beginStationId:S5 "
    "endStationId:S5 beginZoneCd:S3 endZoneCd:S3 fareOrgId:S2 discntCd:S2 passSaleAmt1:I4 ";

// Codes that share a layout point at the same string. R2515 and R2517 have empty layouts here and
// get theirs from layoutOf. As a size check, R2038 is 10 + 8 + 2 + 20 + 14 + 7 + 2 = 63.
const std::vector<LayoutCase>& flatLayouts()
{
    static const std::vector<LayoutCase> cases = {
        {"R2005",
         "servAcctId:S10 samId:H8 responseCd:S2 responseMsg:S20 responseDate:S14 instlLocNm:S100 agentNm:S40 "
         "providrRegistNum:S10 address:S100 represntvNm:S40 telNo:S12 maxAllowedBill:H2 regionId:S3 "
         "stationId:S5 "
         "sndCondMaxExhsCnt:H4 sndCondMaxExhsAmt:H4 sndCondMaxExhsCycle:H4 sndCondMinLimitBal:H4 "
         "sndCondMinLimitCnt:H4 sndCondMinLimitDay:H4 sndCondMinLimitMinute:H4 sndCondDayCloseTime:S4 "
         "operBeginTime:S6 operEndTime:S6 lsamMaxReloadFailCnt:H4 sndCondReloadMaxFailCnt:H4 langCd:S2 "
         "crrncyCd:S4 dcmlPointCd:S2 dateFormCd:S2 operBeginTimeDay1:H2 operEndTimeDay1:H2 "
         "operBeginTimeDay2:H2 "
         "operEndTimeDay2:H2 operBeginTimeDay3:H2 operEndTimeDay3:H2 -:I1 creditPayAllow:S1 "
         "dailyCashLimitAmt:I2 "
         "samThrshldMngtCd:H1 changeProfileYn:H1 agencyId:S3 vatRate:H1 -:I1 downloadControl:S7 deviceId:S9 "
         "gracePeriod:S4 maxTopUpCnt:H4 allowTransferAmt:H4 pollingInterval:H4",
         483},
        {"R2035", R2036Layout, 115},
        {"R2036", R2036Layout, 115},
        {"R2038", R2038Layout, 63},
        {"R2040", R2038Layout, 63},
        {"R2110", R2038Layout, 63},
        {"R2112", R2038Layout, 63},
        {"R2120", R2038Layout, 63},
        {"R2324", R2038Layout, 63},
        {"R2100",
         "servAcctId:S10 samId:H8 reloadDateBefOmit:S14 reloadDateAftOmit:S14 reSndFlag:S1 responseCd:S2 "
         "responseMsg:S20 responseDate:S14 downloadControl:S7 -:I1",
         91},
        {"R2140",
         "servAcctId:S10 samId:H8 samType:H1 paramId:H2 paramData:H64 hsmCreatRandomNum:H8 hsmTrnsctnSeq:I4 "
         "sign2:H4 responseCd:S2 responseMsg:S20 responseDate:S14 adptDate:S14 downloadControl:S7 -:I2",
         160},
        {"R2142",
         "servAcctId:S10 samId:H8 cardIssuerId:H1 sign2:H4 responseCd:S2 responseMsg:S20 responseDate:S14 "
         "adptDate:S14 downloadControl:S7 -:I2",
         82},
        {"R2153",
         "servAcctId:S10 samId:H8 samLifeCycle:H1 samType:H1 sign2:H4 responseCd:S2 responseMsg:S20 "
         "responseDate:S14 adptDate:S14 downloadControl:S7 -:I2",
         83},
        {"R2321", R2321Layout, 67},
        {"R2322", R2321Layout, 67},
        {"R2323",
         "servAcctId:S10 samId:H8 rcvNum:I4 responseCd:S2 responseMsg:S20 responseDate:S14 serverAuthCd:S16 "
         "downloadControl:S7",
         81},
        {"R2327",
         "servAcctId:S10 samId:H8 profileExtNum:S16 responseCd:S2 responseMsg:S20 responseDate:S14 "
         "downloadControl:S7 -:I2",
         79},
        {"R2331",
         "servAcctId:S10 samId:H8 internetReloadNum:S18 internetReloadPasswd:Z8 cardNum:H8 trnsctnType:S2 "
         "purseReloadAmt:I4 regionId:S3 agencyId:S3 prodGroupId:S3 prodDetailId:S3 discntProfileGroupCd:S3 "
         "discntProfileCd:S3 beginStationId:S5 endStationId:S5 beginZoneCd:S3 endZoneCd:S3 fareOrgId:S2 "
         "discntCd:S2 passSaleAmt1:I4 internetReloadSrcCd:S2 responseCd:S2 responseMsg:S20 responseDate:S14 "
         "downloadControl:S7 numGroupPass:H1 -:I3 -:I2",
         151},
        {"R2507",
         "servAcctId:S10 samId:H8 rcvNum:I4 responseCd:S2 responseMsg:S20 responseDate:S14 "
         "downloadControl:S7 "
         "-:H6",
         71},
        {"R2508",
         "servAcctId:S10 samId:H8 changeNum:S20 changePasswd:Z8 changeAmt:I4 responseCd:S2 responseMsg:S20 "
         "responseDate:S14 downloadControl:S7 -:I4",
         97},
        {"R2515", "", 139},
        {"R2517", "", 147},
        {"R2519",
         "servAcctId:S10 samId:H8 profileExtNum:S16 cardNum:H8 profileExpireDate:D8 "
         "discountProfileDetailCodeMetro:N3 metroDcDetailProfileExpireDate:D8 "
         "discountProfileDetailCodeRail:N3 "
         "railDcDetailProfileExpireDate:D8 hashedAmka:S80 responseCd:S2 responseMsg:S20 responseDate:S14 "
         "downloadControl:S7 -:I4",
         199},
        {"R4010", "message:S82 downloadControl:S7", 89},
        {"R4020", "servAcctId:S10 samId:H8 responseCd:S2 responseMsg:S20 responseDate:S14 downloadControl:S7",
         61},
        {"MMxxx", "timestamp:S14", 14},
    };
    return cases;
}

// Builds the two layouts that extend SubsidyReload and passes every other layout through
// unchanged.
std::string layoutOf(const LayoutCase& c)
{
    const std::string code = c.code;
    if (code == "R2515")
        return std::string(SubsidyReload) +
               "responseCd:S2 responseMsg:S20 responseDate:S14 downloadControl:S7 -:I4";
    if (code == "R2517")
        return std::string(SubsidyReload) +
               "maxUseDate:D8 responseCd:S2 responseMsg:S20 responseDate:S14 downloadControl:S7 -:I4";
    return c.layout;
}

// The two results are compared as dumped text, so the member order must match the wire order.
// Fields keyed "-" must not appear at all.
TEST(MessageParserTest, EveryFlatLayoutDecodesEachFieldInWireOrder)
{
    for (const LayoutCase& c : flatLayouts())
    {
        SCOPED_TRACE(c.code);
        Generated generated = generate(layoutOf(c));
        ASSERT_EQ(generated.payload.size(), c.size) << "layout size";
        // Bytes after the layout are not looked at.
        generated.payload.insert(generated.payload.end(), 5, 'X');
        const ordered_json result = MessageParser::parse(reply(c.code, generated.payload));
        EXPECT_EQ(result.dump(), ordered_json({{"messageId", c.code}, {"params", generated.params}}).dump());
    }
}

// An empty payload still yields every named member: "" for text, hex and dates that are read as
// text, and 0 for integers.
TEST(MessageParserTest, ShortPayloadsStillSetEveryMember)
{
    const ordered_json r2038 = MessageParser::parse(reply("R2038", {}));
    EXPECT_EQ(r2038["params"].dump(), R"({"servAcctId":"","samId":"","responseCd":"","responseMsg":"",)"
                                      R"("responseDate":"","downloadControl":""})");

    const ordered_json r2036 = MessageParser::parse(reply("R2036", {}));
    EXPECT_EQ(r2036["params"]["lsamLoadPurAmt"], 0);
    EXPECT_EQ(r2036["params"]["trnsctnDate"], "");
    // R2036 names 14 fields; its trailing "-" field adds no member.
    EXPECT_EQ(r2036["params"].size(), 14u);

    // Cut inside "samId": the text before it whole, the hex field shortened.
    const ordered_json cut =
        MessageParser::parse(reply("R2038", {'A', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0x12, 0x34}));
    // The ten-byte text keeps "AB" once its blanks are trimmed. The hex field gets only the two
    // bytes that remain, with no padding added.
    EXPECT_EQ(cut["params"]["servAcctId"], "AB");
    EXPECT_EQ(cut["params"]["samId"], "1234");
    EXPECT_EQ(cut["params"]["responseCd"], "");

    // The date of a field past the end is the empty text's date.
    EXPECT_EQ(MessageParser::parse(reply("R2519", {}))["params"]["profileExpireDate"], "1970-01-01");
    EXPECT_EQ(MessageParser::parse(reply("R2519", {}))["params"]["discountProfileDetailCodeMetro"], 0);
}

// 30 is the number of registered codes, so adding or removing a handler changes this count. Lookup
// is exact, so "r2038" is unknown and gets no "params".
TEST(MessageParserTest, DispatchByCode)
{
    EXPECT_EQ(MessageParser::m_handlers.size(), 30u);
    EXPECT_EQ(MessageParser::parse(reply("R9999", {1, 2, 3})).dump(), R"({"messageId":"R9999"})");
    EXPECT_EQ(MessageParser::parse(reply("r2038", {})).dump(), R"({"messageId":"r2038"})")
        << "case-sensitive";

    // The type of the carrying frame plays no part.
    auto xmlTyped = std::make_shared<Message>(Message::XmlResponse, "R4020", "1", "0", Buffer());
    // R4020 yields its six members even though the frame is typed as XML and the payload is empty.
    EXPECT_EQ(MessageParser::parse(xmlTyped)["params"].size(), 6u);
}

// The first parse pops every byte, so the second parse of the same Message reads past the end and
// gets empty values.
TEST(MessageParserTest, DecodingConsumesThePayload)
{
    Generated generated = generate(R2038Layout);
    auto message = reply("R2038", generated.payload);
    EXPECT_EQ(MessageParser::parse(message)["params"]["servAcctId"], std::string(10, 'A'));
    const ordered_json again = MessageParser::parse(message);
    EXPECT_EQ(again["params"]["servAcctId"], "");
    EXPECT_EQ(again["params"]["samId"], "");
}

// The 82-byte message field loses its leading and trailing blanks and tab. In downloadControl the
// leading zero byte is dropped, and the byte 0xE9 becomes the code point of the same value,
// written in UTF-8 as C3 A9.
TEST(MessageParserTest, TextFieldsAreTrimmedAndConverted)
{
    std::vector<unsigned char> payload(89, ' ');
    const std::string message = "  Connection closed \t";
    std::copy(message.begin(), message.end(), payload.begin());
    payload[82] = 0;
    payload[83] = 'C';
    payload[84] = 0xE9;
    const ordered_json r4010 = MessageParser::parse(reply("R4010", payload));
    EXPECT_EQ(r4010["params"].dump(),
              "{\"message\":\"Connection closed\",\"downloadControl\":\"C\xC3\xA9\"}");

    // Offset 50 is 10 + 8 + 16 + 8 + 8, the start of discountProfileDetailCodeMetro. "012" must
    // read as 12, and the all-blank Rail field as 0.
    std::vector<unsigned char> r2519(199, ' ');
    r2519[50] = '0';
    r2519[51] = '1';
    r2519[52] = '2';
    const ordered_json decimal = MessageParser::parse(reply("R2519", r2519));
    EXPECT_EQ(decimal["params"]["discountProfileDetailCodeMetro"], 12) << "decimal, not octal";
    EXPECT_EQ(decimal["params"]["discountProfileDetailCodeRail"], 0) << "blanks";
}

// The fields that open R2010, R2141 and R2143, up to "downloadControl".
Buffer answer()
{
    // These fields take 10 + 8 + 2 + 20 + 14 + 7 = 61 bytes.
    Buffer payload;
    payload.pushStr("ACCOUNT", 10);
    payload.pushHex("0011223344556677", 8);
    payload.pushStr("00", 2);
    payload.pushStr("OK", 20);
    payload.pushStr("20240131102030", 14);
    payload.pushStr("0000000", 7);
    return payload;
}

// R2010: the 83-byte header, then records of 196 bytes.
std::vector<unsigned char> operators(uint32_t count, const std::vector<std::string>& ciphers)
{
    // The header is 61 + 3 + 1 + 14 + 4 = 83 bytes. Each record is 1 + 4 + 10 + 8 + 8 + 8 + 3 + 3
    // + 1 + 50 × 3 = 196 bytes. The cipher sits 15 bytes into a record, so at 98 in the first
    // record.
    Buffer payload = answer();
    payload.pushInt(0, 3);
    payload.pushStr(" ", 1);
    payload.pushStr("20240201000000", 14);
    // The count is written as given, so tests can claim more or fewer records than follow.
    payload.pushInt(count, 4);
    int seq = 1;
    for (const std::string& cipher : ciphers)
    {
        payload.pushStr(" ", 1);
        payload.pushInt(seq, 4);
        payload.pushStr("OP" + std::to_string(seq), 10);
        payload.pushHex(cipher, 8);
        payload.pushHex("CA4D00000000000" + std::to_string(seq), 8);
        payload.pushStr("20301231", 8);
        payload.pushInt(0, 3);
        payload.pushInt(0, 3);
        payload.pushHex("0" + std::to_string(seq), 1);
        payload.pushStr("First" + std::to_string(seq), 50);
        payload.pushStr("Last" + std::to_string(seq), 50);
        payload.pushStr("Father" + std::to_string(seq), 50);
        ++seq;
    }
    return payload.data();
}

// Sets the operator pass key before each test and clears it afterwards, so tests outside this
// fixture run without one.
class OperatorPasswordTest : public ::testing::Test
{
protected:
    void SetUp() override { Helpers::setOperatorPassKey("K3y-8chr"); }
    void TearDown() override { Helpers::setOperatorPassKey(""); }
};

// Each record keeps the cipher hex as pwd and adds pwdHash and pwdSalt right after it. The hash is
// recomputed here from the plain password and the record's salt. The final check shows the plain
// text is nowhere in the result.
TEST_F(OperatorPasswordTest, OperatorRecordsCarryTheHashNotThePassword)
{
    const std::string cipher = Helpers::encrypt("654321");
    ASSERT_EQ(cipher.size(), 16u);
    const ordered_json result = MessageParser::parse(reply("R2010", operators(2, {cipher, cipher})));
    const ordered_json& params = result["params"];
    // Eight members, with the record list last.
    EXPECT_EQ(params.size(), 8u);
    EXPECT_EQ(params.items().begin().key(), "servAcctId");
    EXPECT_EQ((--params.end()).key(), "data") << "data follows adptDate";
    ASSERT_EQ(params["data"].size(), 2u);

    const ordered_json& first = params["data"][0];
    std::vector<std::string> keys;
    for (const auto& member : first.items())
        keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"transmSeq", "operatorId", "pwd", "pwdHash", "pwdSalt",
                                              "operatorCardNum", "exprtnDt", "operatorClassCd", "firstOpNm",
                                              "lastOpNm", "opFatherNm"}));
    EXPECT_EQ(first["transmSeq"], 1);
    EXPECT_EQ(first["operatorId"], "OP1");
    EXPECT_EQ(first["pwd"], cipher);
    EXPECT_EQ(first["pwdHash"], Helpers::hashOperatorPassword("654321", first["pwdSalt"].get<std::string>()));
    EXPECT_EQ(first["operatorCardNum"], "CA4D000000000001");
    EXPECT_EQ(first["exprtnDt"], "20301231");
    EXPECT_EQ(first["operatorClassCd"], "01");
    EXPECT_EQ(first["opFatherNm"], "Father1");
    EXPECT_EQ(params["data"][1]["operatorId"], "OP2");
    EXPECT_NE(params["data"][1]["pwdSalt"], first["pwdSalt"]) << "a fresh salt per record";
    EXPECT_EQ(result.dump().find("654321"), std::string::npos)
        << "the plain password never enters the result";
}

// The passwords of the operator list are checked once deciphered: one that is not 6 to 10 digits
// gets no hash, and the log says why.
TEST_F(OperatorPasswordTest, AnOperatorListPasswordOfTheWrongFormGetsNoHash)
{
    const struct
    {
        const char* password;
        const char* fault; // nullptr: a valid password
    } cases[] = {{"12345", "less than 6 digits"}, {"abcdef", "not numeric"}, {"123456", nullptr}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.password);
        const std::string cipher = Helpers::encrypt(c.password);
        ordered_json record;
        const auto lines = LogCapture::capture(
            [&]
            { record = MessageParser::parse(reply("R2010", operators(1, {cipher})))["params"]["data"][0]; });
        EXPECT_EQ(record["pwd"], cipher);
        // A rejected password keeps its cipher but leaves hash and salt empty, and the log line
        // names the fault.
        if (c.fault)
        {
            EXPECT_EQ(record["pwdHash"], "");
            EXPECT_EQ(record["pwdSalt"], "");
            EXPECT_TRUE(LogCapture::contains(
                lines, std::string("[Helpers] ERROR: Password validation failed : ") + c.fault))
                << ::testing::PrintToString(lines);
        }
        else
        {
            EXPECT_EQ(record["pwdHash"],
                      Helpers::hashOperatorPassword(c.password, record["pwdSalt"].get<std::string>()));
            EXPECT_EQ(LogCapture::count(lines, "Password validation failed"), 0);
        }
    }
}

// A claimed count never yields more records than the payload holds. The top-bit count 0x80000001
// yields none, and a count near 2^31 with two records still finishes within the time limit. A
// record cut short still counts as a record.
TEST_F(OperatorPasswordTest, RecordCountsAreBoundedByThePayload)
{
    const std::string cipher = Helpers::encrypt("111111");
    struct Case
    {
        const char* name;
        uint32_t count;
        size_t records;
        size_t cut;
        size_t expected;
    };
    const Case cases[] = {
        {"count 0", 0, 1, 0, 0},
        {"negative count", 0x80000001u, 1, 0, 0},
        {"count 1", 1, 1, 0, 1},
        {"count above the records", 3, 1, 0, 1},
        {"largest count", 0x7FFFFFFFu, 2, 0, 2},
        {"last record cut", 2, 2, 100, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<unsigned char> payload = operators(c.count, std::vector<std::string>(c.records, cipher));
        payload.resize(payload.size() - c.cut);
        const auto start = std::chrono::steady_clock::now();
        const ordered_json params = MessageParser::parse(reply("R2010", payload))["params"];
        EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(std::chrono::seconds(5)));
        // With no records the parser may omit "data" altogether, so its absence counts as zero.
        EXPECT_EQ(params.contains("data") ? params["data"].size() : 0u, c.expected);
    }

    std::vector<unsigned char> cut = operators(2, {cipher, cipher});
    // Only 5 bytes of the second record remain: its blank and its four-byte transmSeq. That record
    // must still carry all 11 members, the missing ones empty.
    cut.resize(cut.size() - 196 + 5);
    const ordered_json last = MessageParser::parse(reply("R2010", cut))["params"]["data"][1];
    EXPECT_EQ(last["transmSeq"], 2);
    EXPECT_EQ(last["operatorId"], "");
    EXPECT_EQ(last["pwd"], "");
    EXPECT_EQ(last["pwdHash"], "");
    EXPECT_EQ(last["pwdSalt"], "");
    EXPECT_EQ(last["opFatherNm"], "");
    EXPECT_EQ(last.size(), 11u);
}

TEST_F(OperatorPasswordTest, ReloadAndChangePasswordsAreDeciphered)
{
    std::vector<unsigned char> r2331(151, ' ');
    // The enciphered password is placed as raw bytes. It sits at 10 + 8 + 18 = 36 in R2331 and at
    // 10 + 8 + 20 = 38 in R2508, and must come back as the plain text.
    const std::vector<unsigned char> cipher = String::fromHex(Helpers::encrypt("4711"));
    std::copy(cipher.begin(), cipher.end(), r2331.begin() + 36);
    EXPECT_EQ(MessageParser::parse(reply("R2331", r2331))["params"]["internetReloadPasswd"], "4711");

    std::vector<unsigned char> r2508(97, ' ');
    std::copy(cipher.begin(), cipher.end(), r2508.begin() + 38);
    EXPECT_EQ(MessageParser::parse(reply("R2508", r2508))["params"]["changePasswd"], "4711");

    // With no bytes for the field, the deciphered password is empty.
    EXPECT_EQ(MessageParser::parse(reply("R2508", {}))["params"]["changePasswd"], "");
}

std::vector<unsigned char> chunk(const std::vector<unsigned char>& recordLen, size_t dataBytes)
{
    // The header is 180 bytes. Then come a two-byte record length and dataBytes bytes counting 0,
    // 1, 2, and so on. Because keys a to p sit at indexes 0 to 15, each field's marker is the
    // upper-case form of its key.
    Generated header =
        generate("a:S10 b:H8 c:S5 d:S1 e:S2 f:S20 g:S14 h:S1 i:S55 j:S14 k:S14 l:S14 m:I4 n:S7 "
                 "o:S1 p:S10");
    std::vector<unsigned char> payload = header.payload;
    payload.insert(payload.end(), recordLen.begin(), recordLen.end());
    for (size_t i = 0; i < dataBytes; ++i)
        payload.push_back(static_cast<unsigned char>(i));
    return payload;
}

// The seven leading fields become top-level members. "data" then holds two entries: the file
// header starting at formType (marker 'H') and the record starting at formType (marker 'O').
// totCnt is I4 at index 12, so its four bytes are 0x1C and it reads as 0x1C1C1C1C.
TEST(MessageParserTest, FileChunkTakesItsLengthFromRecordLen)
{
    const ordered_json full = MessageParser::parse(reply("R2016", chunk({0x00, 0x03}, 4)));
    const ordered_json& params = full["params"];
    std::vector<std::string> keys;
    for (const auto& member : params.items())
        keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"servAcctId", "samId", "fileLinkItemId", "verClassCd",
                                              "responseCd", "responseMsg", "responseDate", "data"}));
    ASSERT_EQ(params["data"].size(), 2u);
    EXPECT_EQ(params["data"][0].dump(), ordered_json({{"formType", "H"},
                                                      {"fileNm", std::string(55, 'I')},
                                                      {"creatDate", std::string(14, 'J')},
                                                      {"versionId", std::string(14, 'K')},
                                                      {"adptDate", std::string(14, 'L')},
                                                      {"totCnt", 0x1C1C1C1C},
                                                      {"downloadControl", std::string(7, 'N')}})
                                            .dump());
    EXPECT_EQ(
        params["data"][1].dump(),
        ordered_json(
            {{"formType", "O"}, {"fileNum", std::string(10, 'P')}, {"recordLen", 3}, {"fileData", "000102"}})
            .dump());

    const ordered_json empty = MessageParser::parse(reply("R2016", chunk({0x00, 0x00}, 0)));
    EXPECT_EQ(empty["params"]["data"][1]["recordLen"], 0);
    EXPECT_EQ(empty["params"]["data"][1]["fileData"], "");

    // recordLen 0x0100 is 256, but only 10 bytes follow, so fileData holds just those 10.
    const ordered_json shortChunk = MessageParser::parse(reply("R2016", chunk({0x01, 0x00}, 10)));
    EXPECT_EQ(shortChunk["params"]["data"][1]["recordLen"], 256);
    EXPECT_EQ(shortChunk["params"]["data"][1]["fileData"], "00010203040506070809");
}

// R2141 / R2143: a 72-byte header, then key-set records.
std::vector<unsigned char> keySets(uint32_t count, const std::vector<std::pair<int, int>>& sets, bool issuer)
{
    // The header is 61 + 2 + 1 + 4 + 4 = 72 bytes. A record is 19 bytes of fields plus 864 key
    // bytes, which is 883, or 884 with the issuer byte. set.first is written as the algorithm byte
    // and set.second as the key count.
    Buffer payload = answer();
    payload.pushInt(0, 2);
    payload.pushStr(" ", 1);
    payload.pushInt(count, 4);
    payload.pushInt(0, 4);
    int seq = 1;
    for (const auto& set : sets)
    {
        payload.pushStr(" ", 1);
        payload.pushInt(seq, 4);
        payload.pushInt(0x40 + seq, 1);
        payload.pushHex("AABBCCDDEEFF000" + std::to_string(seq), 8);
        payload.pushInt(set.first, 1);
        payload.pushInt(0x02, 1);
        payload.pushInt(0x03, 1);
        payload.pushInt(0x04, 1);
        payload.pushInt(set.second, 1);
        std::vector<unsigned char> keys(864);
        for (size_t i = 0; i < keys.size(); ++i)
            keys[i] = static_cast<unsigned char>(i);
        payload.pushVec(keys, 864);
        if (issuer)
            payload.pushInt(0xEE, 1);
        ++seq;
    }
    return payload.data();
}

// encKeySetData holds only the bytes for keyCount keys from the start of the 864-byte block at 72
// + 19 = 91. Two keys under 0x10 give 112 hex digits, 28 bytes each. Under another algorithm they
// give 144 digits, 36 bytes each. 255 keys are capped at the whole block, 1728 digits.
TEST(MessageParserTest, KeySetDataIsCutToItsKeys)
{
    struct Case
    {
        const char* name;
        int algorithm;
        int keyCount;
        size_t digits;
    };
    const Case cases[] = {
        {"algorithm 0x10, 2 keys", 0x10, 2, 112},
        {"other algorithm, 2 keys", 0x01, 2, 144},
        {"no keys", 0x10, 0, 0},
        {"more keys than data", 0x01, 0xFF, 1728},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ordered_json r2141 =
            MessageParser::parse(reply("R2141", keySets(1, {{c.algorithm, c.keyCount}}, false)))["params"];
        const std::string data = r2141["data"][0]["encKeySetData"];
        EXPECT_EQ(data.size(), c.digits);
        EXPECT_EQ(data,
                  String::toHex(Buffer(keySets(1, {{c.algorithm, c.keyCount}}, false)).readVec(72 + 19, 864))
                      .substr(0, c.digits));
    }
}

TEST(MessageParserTest, KeySetRecordsFollowTheHeader)
{
    const ordered_json r2141 =
        MessageParser::parse(reply("R2141", keySets(2, {{0x10, 1}, {0x20, 1}}, false)));
    // Two records of 883 bytes follow the 72-byte header.
    EXPECT_EQ(keySets(2, {{0x10, 1}, {0x20, 1}}, false).size(), 72u + 2 * 883);
    const ordered_json& params = r2141["params"];
    EXPECT_EQ(params["samId"], "0011223344556677");
    EXPECT_EQ((--params.end()).key(), "data");
    ASSERT_EQ(params["data"].size(), 2u);
    std::vector<std::string> keys;
    for (const auto& member : params["data"][1].items())
        keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"transmSeq", "samIssuerId", "samId", "samAlgorId", "samType",
                                              "samKeySetVer", "samKeySetType", "keyCount", "encKeySetData"}));
    EXPECT_EQ(params["data"][1]["transmSeq"], 2);
    EXPECT_EQ(params["data"][1]["samId"], "AABBCCDDEEFF0002");
    EXPECT_EQ(params["data"][1]["samAlgorId"], "20");
    // One key under 0x20 gives 72 hex digits, the 36-byte size of the non-0x10 case.
    EXPECT_EQ(params["data"][1]["encKeySetData"].get<std::string>().size(), 72u);

    const ordered_json r2143 = MessageParser::parse(reply("R2143", keySets(2, {{0x10, 1}, {0x20, 1}}, true)));
    const ordered_json& issuers = r2143["params"]["data"];
    ASSERT_EQ(issuers.size(), 2u);
    EXPECT_EQ(issuers[1]["transmSeq"], 2) << "each issuer record is 884 bytes";
    // The issuer byte is 0x40 + seq, so record 2 shows "42". Its version byte was written as 0x03.
    EXPECT_EQ(issuers[1]["cardIssuerId"], "42");
    EXPECT_EQ(issuers[1]["cardAlgorId"], "20");
    EXPECT_EQ(issuers[1]["issuerKeySetVer"], "03");
    EXPECT_EQ(issuers[1]["encKeySetData"].get<std::string>().size(), 72u);

    // With a count of zero and no records, "data" is left out.
    const ordered_json none = MessageParser::parse(reply("R2143", keySets(0, {}, true)));
    EXPECT_FALSE(none["params"].contains("data"));
}

// Offsets count from the start of the payload, not from the cursor. The R2519 span 72 + 80 covers
// hashedAmka. Key sets repeat every 883 bytes from 91. A payload that ends inside a secret clips
// the span, 40 - 38 = 2 bytes. Replies with no secrets, and unknown codes, give no spans.
TEST(MessageParserTest, SensitiveRangesOfRepliesByCode)
{
    struct Case
    {
        const char* name;
        const char* code;
        std::vector<unsigned char> payload;
        std::vector<std::pair<size_t, size_t>> ranges;
    };
    const Case cases[] = {
        {"operator passwords",
         "R2010",
         operators(2, {"0102030405060708", "0102030405060708"}),
         {{98, 8}, {98 + 196, 8}}},
        {"reload password", "R2331", std::vector<unsigned char>(151, ' '), {{36, 8}}},
        {"change password", "R2508", std::vector<unsigned char>(97, ' '), {{38, 8}}},
        {"identity hash", "R2519", std::vector<unsigned char>(199, ' '), {{72, 80}}},
        {"key sets", "R2141", keySets(2, {{1, 1}, {1, 1}}, false), {{91, 864}, {91 + 883, 864}}},
        {"issuer key sets", "R2143", keySets(1, {{1, 1}}, true), {{91, 864}}},
        {"cut inside a secret", "R2508", std::vector<unsigned char>(40, ' '), {{38, 2}}},
        {"nothing secret", "R2038", std::vector<unsigned char>(63, ' '), {}},
        {"unknown code", "R9999", std::vector<unsigned char>(63, ' '), {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Buffer payload(c.payload);
        // Moving the cursor to 3 first shows that sensitiveRanges neither measures from the cursor
        // nor moves it.
        payload.popVec(3);
        std::vector<std::pair<size_t, size_t>> ranges;
        for (const ByteRange& range : MessageParser::sensitiveRanges(c.code, payload))
            ranges.emplace_back(range.offset, range.length);
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(payload.remaining(), c.payload.size() - 3) << "the cursor stays";
    }
}

} // namespace
