/*
 * Tests MessageBuilder::build, which turns a request code and a JSON request into a binary or XML
 * message. Each case starts from a sample request, applies Edits through edited, builds, and then
 * checks either the exception thrown or the payload bytes at an offset, compared as hex with bytes
 * written in a notation. Table-driven suites cover failures and which member they name, value
 * conversions, the cardholder identity block, sensitive ranges, the 65535-byte payload limit,
 * range checks on floats converted to integers, and whole XML documents.
 */
#include "MessageBuilder.h"
#include "Helpers.h"
#include "LogCapture.h"
#include "PayloadNotation.h"
#include "RequestSamples.h"
#include "String.h"
#include "XMLMessage.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{

using Backend::Message;
using Backend::MessageBuilder;
using Backend::XMLMessage;
using nlohmann::json;

// An edit of a sample request: the member at a JSON pointer set to a value, or removed.
using Edits = std::vector<std::pair<std::string, json>>;
// A discarded value, which edited takes as "remove this member" rather than "set it".
const json kRemove = json(json::value_t::discarded);

// Edits apply in order to a freshly parsed sample. "/data/1/physUnitNm" with kRemove erases that
// member from the second record. A path that does not exist yet, such as "/data/1" on a one-record
// list, is created by the assignment.
json edited(const char* sample, const Edits& edits)
{
    json request = json::parse(sample);
    for (const auto& [path, value] : edits)
    {
        const json::json_pointer pointer(path);
        // Removal erases the last token from its parent object, so the parent has to exist.
        if (value.is_discarded())
            request[pointer.parent_pointer()].erase(pointer.back());
        else
            request[pointer] = value;
    }
    return request;
}

std::string payloadHex(const std::shared_ptr<Message>& message)
{
    // The hex covers the payload alone, without header or check value. Offsets in the tables
    // therefore count from the payload's first byte, and each byte is two hex digits.
    return String::toHex(message->payload().data());
}

std::string expectedHex(const std::string& notation)
{
    // Turns the tables' byte notation into bytes and then into hex, in the same form as
    // payloadHex.
    return String::toHex(payloadBytes(notation));
}

class MessageBuilderTest : public ::testing::Test
{
protected:
    // The operator pass key is set before each test in this fixture, since some codes encipher
    // passwords.
    void SetUp() override { Helpers::setOperatorPassKey("12345678"); }
};

TEST_F(MessageBuilderTest, UnknownCodesGiveNoMessage)
{
    const json request = json::parse(kR0005Request);
    // Codes must match exactly: a different case, leading or trailing spaces, or a short code all
    // give nullptr. Unknown codes return null instead of throwing.
    for (const char* code : {"R9999", "r0005", "R0005 ", " R0005", "R000", "", "R2005", "MMxxx"})
    {
        SCOPED_TRACE(code);
        EXPECT_EQ(MessageBuilder::build(code, request), nullptr);
    }
}

TEST_F(MessageBuilderTest, BinaryRequestHeaderAndBody)
{
    // R0010 is built from the R0508 sample with no edits.
    const auto message = MessageBuilder::build("R0010", edited(kR0508Request, {}));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->type(), Message::BinaryRequest);
    EXPECT_EQ(message->toString(), "R0010 (ver: 1, rev: 0)");
    // Code, version, revision, length 19, the payload, then the check value.
    const std::string body = String::toHex(message->serialize().data());
    EXPECT_EQ(body.substr(0, 18), "523030313031300013");
    // 11 bytes of framing around a 19-byte payload, at two hex digits per byte, gives 60 digits.
    EXPECT_EQ(body.size(), 2u * (11 + 19));
}

TEST_F(MessageBuilderTest, FindOrThrowReturnsAnyKindButNull)
{
    const json object = {{"n", 5}, {"s", "x"}, {"a", json::array({1})}, {"z", nullptr}};
    // A value of any kind other than null is returned as it is.
    EXPECT_EQ(MessageBuilder::findOrThrow(object, "n"), 5);
    EXPECT_EQ(MessageBuilder::findOrThrow(object, "s"), "x");
    EXPECT_EQ(MessageBuilder::findOrThrow(object, "a"), json::array({1}));

    // When the value is not an object (an array, a string or null), the member is reported as not
    // found, not as a type error.
    const std::pair<json, std::string> failures[] = {
        {object, "JSON attribute not found : missing"},
        {json::array({object}), "JSON attribute not found : missing"},
        {json("missing"), "JSON attribute not found : missing"},
        {json(), "JSON attribute not found : missing"}};
    for (const auto& [value, text] : failures)
    {
        SCOPED_TRACE(value.dump());
        try
        {
            MessageBuilder::findOrThrow(value, "missing");
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ(e.what(), text);
        }
    }
    try
    {
        // A member that is present but null gets its own message, separate from "not found".
        MessageBuilder::findOrThrow(object, "z");
        ADD_FAILURE() << "no exception";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ(e.what(), "JSON attribute cannot be null : z");
    }
}

// Failures: the exception's kind and text, and which member is named when several are bad.

enum class Thrown
{
    Runtime,
    TypeError,
    InvalidArgument,
};

// One row gives the sample and edits to send under a code, and the kind and exact text of the
// exception expected.
struct Failure
{
    const char* name;
    const char* code;
    const char* sample;
    Edits edits;
    Thrown kind;
    const char* what;
};

// Each prefix is joined to a member name by string-literal concatenation, as in NOT_FOUND
// "servAcctId".
#define NOT_FOUND "JSON attribute not found : "
#define NOT_NULL "JSON attribute cannot be null : "
// These are nlohmann json's type_error 302 texts, and the test also checks the id.
#define WANT_NUMBER "[json.exception.type_error.302] type must be number, but is "
#define WANT_STRING "[json.exception.type_error.302] type must be string, but is "
#define NO_IDENTITY "Field missing : 'amka', 'pin' or 'hashedAmka', 'hashedAmkaPin"

// lastRcvNum is absent, and the R0016 row expects it to be reported.
constexpr const char* kR0016Request = R"({"servAcctId": "ACCT1", "samId": "0102030405060708",
    "fileLnkItemId": "FA701", "verClassCd": "1", "newReqYn": "Y", "lastRcvVer": "20240101000000"})";

// One data element holding every member that MM685 copies.
constexpr const char* kMM685Request = R"({"agencyId": "AG1", "stationId": "ST2", "deviceId": "DEV9", "data": [
    {"deviceId": "D1", "unitType": "B", "qty": 5, "value": 200, "cashType": "N", "namePu": "BOX1",
     "statusType": "F", "operatorId": "OP7", "differYn": "N"}]})";

constexpr const char* kMM604Request = R"({"agencyId": "AG1", "stationId": "ST2", "deviceId": "DEV9", "data": [
    {"lordPoint": "L1", "savePoint": "S1", "stationId": "ST2", "deviceId": "D1", "deviceClassCd": "TVM",
     "occurrenceDate": "20240131120000", "eventCd": "E001", "eventStatus": "1"}]})";

// When two members are bad, the expected text names the one the builder reads first, which pins
// down the order of reads. For R0508 with both changeNum and servAcctId removed, changeNum is
// reported, so it is read first.
const Failure kFailures[] = {
    {"FirstMissingInWireOrder",
     "R0005",
     kR0005Request,
     {{"/servAcctId", kRemove}, {"/samId", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "servAcctId"},
    {"NullMember",
     "R0005",
     kR0005Request,
     {{"/servAcctId", nullptr}},
     Thrown::Runtime,
     NOT_NULL "servAcctId"},
    {"RequestIsArray", "R0005", "[]", {}, Thrown::Runtime, NOT_FOUND "servAcctId"},
    {"RequestIsString", "R0005", R"("R0005")", {}, Thrown::Runtime, NOT_FOUND "servAcctId"},
    {"RequestIsNull", "R0005", "null", {}, Thrown::Runtime, NOT_FOUND "servAcctId"},
    {"IntegerGivenAsString",
     "R0005",
     kR0005Request,
     {{"/samParamVer", "1"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"IntegerGivenAsBoolean",
     "R0005",
     kR0005Request,
     {{"/samParamVer", true}},
     Thrown::TypeError,
     WANT_NUMBER "boolean"},
    {"IntegerGivenAsObject",
     "R0005",
     kR0005Request,
     {{"/samParamVer", json::object()}},
     Thrown::TypeError,
     WANT_NUMBER "object"},
    {"TextGivenAsNumber",
     "R0005",
     kR0005Request,
     {{"/servAcctId", 5}},
     Thrown::TypeError,
     WANT_STRING "number"},
    // A float too large for any integer is a type error in a text or hex member like any number.
    {"TextGivenAsHugeFloat",
     "R0005",
     kR0005Request,
     {{"/servAcctId", 1e300}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"HexGivenAsHugeFloat",
     "R0005",
     kR0005Request,
     {{"/samId", -1e300}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"TextGivenAsArray",
     "R0005",
     kR0005Request,
     {{"/langCd", json::array()}},
     Thrown::TypeError,
     WANT_STRING "array"},
    {"HexWithLetterG",
     "R0005",
     kR0005Request,
     {{"/samId", "01G2"}},
     Thrown::InvalidArgument,
     "Not a hex digit!"},
    {"R0040_PasswordBeforeCardNumber",
     "R0040",
     kR0040Request,
     {{"/pwd", 123456}, {"/operatorCardNum", kRemove}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"R0040_PasswordBeyondF",
     "R0040",
     kR0040Request,
     {{"/pwd", "12345G"}},
     Thrown::InvalidArgument,
     "Not a hex digit!"},
    {"R0016_LastMemberMissing", "R0016", kR0016Request, {}, Thrown::Runtime, NOT_FOUND "lastRcvNum"},
    {"R0036_OnlyLastMissing",
     "R0036",
     kR0036Request,
     {{"/cardSaleCashAmt", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "cardSaleCashAmt"},
    {"R0035_FirstAndLastMissing",
     "R0035",
     kR0036Request,
     {{"/cardSaleCashAmt", kRemove}, {"/servAcctId", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "servAcctId"},
    {"R0036_HexAmountAsNumber",
     "R0036",
     kR0036Request,
     {{"/operBaseAmt", 5}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"R0120_OnlyLastVersionMissing",
     "R0120",
     kR0120Request,
     {{"/multiLangVer", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "multiLangVer"},
    {"R0120_MemoryAsDigits",
     "R0120",
     kR0120Request,
     {{"/memorySpace1", "100"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"R0141_NeedsKeySetType",
     "R0141",
     kSamRequest,
     {{"/samKeySetType", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "samKeySetType"},
    {"R0141_SamIdBeforeSignature",
     "R0141",
     kSamRequest,
     {{"/samId", kRemove}, {"/sign1", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "samId"},
    {"R0143_SamIdBeforeSignature",
     "R0143",
     kSamRequest,
     {{"/samId", kRemove}, {"/sign1", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "samId"},
    {"R0140_SequenceAsBoolean",
     "R0140",
     kSamRequest,
     {{"/samTrnsctnSeq", true}},
     Thrown::TypeError,
     WANT_NUMBER "boolean"},
    {"R0508_ChangeNumberReadFirst",
     "R0508",
     kR0508Request,
     {{"/servAcctId", kRemove}, {"/changeNum", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "changeNum"},
    {"R3508_PasswordReadBeforeAccount",
     "R3508",
     kR0508Request,
     {{"/servAcctId", kRemove}, {"/changePasswd", 4321}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"R0519_BirthDateReadBeforeAccount",
     "R0519",
     kR0519Request,
     {{"/servAcctId", kRemove}, {"/profileBirthDate", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "profileBirthDate"},
    {"R0519_IdentityCheckedBeforeAccount",
     "R0519",
     kR0519Request,
     {{"/servAcctId", kRemove}, {"/amka", kRemove}},
     Thrown::Runtime,
     NO_IDENTITY},
    {"R0519_EmptyHashGiven", "R0519", kR0519Request, {{"/hashedAmka", ""}}, Thrown::Runtime, NO_IDENTITY},
    {"R0519_AmkaAsNumberCountsAsAbsent",
     "R0519",
     kR0519Request,
     {{"/amka", 12345678901}},
     Thrown::Runtime,
     NO_IDENTITY},
    {"R0519_StatusAsString",
     "R0519",
     kR0519Request,
     {{"/issuedStatus", "3"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"R0519_DateAsNumber",
     "R0519",
     kR0519Request,
     {{"/profileStartDate", 20240131}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"R3519_ExpireDateReadFirst",
     "R3519",
     kR3519Request,
     {{"/servAcctId", kRemove}, {"/profileExpireDate", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "profileExpireDate"},
    {"R0517_OneByteNumberAsString",
     "R0517",
     kR0517Request,
     {{"/samIssuerId", "1"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"List_NoData", "R0038", kR0038Request, {{"/data", kRemove}}, Thrown::Runtime, NOT_FOUND "data"},
    {"List_NullData", "R0038", kR0038Request, {{"/data", nullptr}}, Thrown::Runtime, NOT_NULL "data"},
    {"List_DataObject",
     "R0038",
     kR0038Request,
     {{"/data", {{"0", {{"cashQty", 1}}}}}},
     Thrown::Runtime,
     "'data' field must be an array"},
    {"List_DataNumber",
     "R0110",
     kR0038Request,
     {{"/data", 5}},
     Thrown::Runtime,
     "'data' field must be an array"},
    {"List_DataString",
     "R0327",
     kR0327Request,
     {{"/data", "[]"}},
     Thrown::Runtime,
     "'data' field must be an array"},
    {"List_RequestNotObject", "R0038", "[1]", {}, Thrown::Runtime, NOT_FOUND "data"},
    {"List_HeaderMemberMissing",
     "R0038",
     kR0038Request,
     {{"/operatorId", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "operatorId"},
    {"List_SecondRecordIncomplete",
     "R0038",
     kR0038Request,
     {{"/data/1/physUnitNm", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "physUnitNm"},
    {"List_ElementNotObject",
     "R0038",
     kR0038Request,
     {{"/data/1", 5}},
     Thrown::Runtime,
     NOT_FOUND "cashDeliveryTypeCd"},
    {"List_NullInRecord",
     "R0038",
     kR0038Request,
     {{"/data/0/cashTypeCd", nullptr}},
     Thrown::Runtime,
     NOT_NULL "cashTypeCd"},
    {"List_QuantityAsString",
     "R0038",
     kR0038Request,
     {{"/data/0/cashQty", "3"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"R0322_TypeAsHexText",
     "R0322",
     kR0322Request,
     {{"/data/0/trnsctnType", "0a"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"R0322_HexFeeAsNumber",
     "R0322",
     kR0322Request,
     {{"/data/0/reloadFeeAmt", 5}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"R0323_FeeAsText",
     "R0323",
     kR0323Request,
     {{"/data/0/reloadFeeAmt", "00"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"R0324_SecondRecordWithoutApproval",
     "R0324",
     kR0324Request,
     {{"/data/1",
       {{"creditTrnctnId", "CT2"}, {"trnsctnDate", "20240131"}, {"trnsctnType", 1}, {"payAmt", 1}}}},
     Thrown::Runtime,
     NOT_FOUND "creditApprovalInfo"},
    {"R0327_ConversionReadBeforeDate",
     "R0327",
     kR0327Request,
     {{"/data/0/trnsctnDate", kRemove}, {"/data/0/prevDiscountProfileDetailCodeRail", "1"}},
     Thrown::TypeError,
     WANT_NUMBER "string"},
    {"R0327_IdentityCheckedBeforeDate",
     "R0327",
     kR0327Request,
     {{"/data/0/trnsctnDate", kRemove}, {"/data/0/amka", kRemove}},
     Thrown::Runtime,
     NO_IDENTITY},
    {"R0327_SequenceRefusesBoolean",
     "R0327",
     kR0327Request,
     {{"/data/0/transactionSeq", true}},
     Thrown::TypeError,
     WANT_NUMBER "boolean"},
    {"R0507_ChangeNumberAsNumber",
     "R0507",
     kR0507Request,
     {{"/data/0/changeNum", 5}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"R0507_TypeIsText",
     "R0507",
     kR0507Request,
     {{"/data/0/trnsctnType", 5}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"MM685_NoAgency",
     "MM685",
     kMM685Request,
     {{"/agencyId", kRemove}, {"/data", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "agencyId"},
    {"MM685_DeviceIdNumberAtTop",
     "MM685",
     kMM685Request,
     {{"/deviceId", 9}},
     Thrown::TypeError,
     WANT_STRING "number"},
    {"MM685_NullData", "MM685", kMM685Request, {{"/data", nullptr}}, Thrown::Runtime, NOT_NULL "data"},
    {"MM685_DataString", "MM685", kMM685Request, {{"/data", "items"}}, Thrown::Runtime, NOT_FOUND "deviceId"},
    {"MM604_DataString",
     "MM604",
     kMM604Request,
     {{"/data", "items"}},
     Thrown::Runtime,
     NOT_FOUND "lordPoint"},
    {"MM604_NullInSecondElement",
     "MM604",
     kMM604Request,
     {{"/data/1",
       {{"lordPoint", "L2"},
        {"savePoint", "S2"},
        {"stationId", "ST2"},
        {"deviceId", "D2"},
        {"deviceClassCd", "TVM"},
        {"occurrenceDate", "20240131"},
        {"eventCd", "E2"},
        {"eventStatus", nullptr}}}},
     Thrown::Runtime,
     NOT_NULL "eventStatus"},
    {"MM685_MissingFirstCopiedMember",
     "MM685",
     kMM685Request,
     {{"/data/0/deviceId", kRemove}, {"/data/0/differYn", kRemove}},
     Thrown::Runtime,
     NOT_FOUND "deviceId"},
};

// gtest prints a parameter with PrintTo. Printing only the name keeps failure output short.
void PrintTo(const Failure& failure, std::ostream* out)
{
    *out << failure.name;
}

class RequestFailures : public ::testing::TestWithParam<Failure>
{
protected:
    void SetUp() override { Helpers::setOperatorPassKey("12345678"); }
};

// Each catch checks that the row expected that kind of exception and that text. An exception of
// any other kind escapes to gtest, which reports the test as failed.
TEST_P(RequestFailures, ThrowsNamingTheFirstBadMember)
{
    const Failure& failure = GetParam();
    const json request = edited(failure.sample, failure.edits);
    try
    {
        MessageBuilder::build(failure.code, request);
        // Reached only if build returned without throwing.
        ADD_FAILURE() << "no exception";
    }
    catch (const json::type_error& e)
    {
        EXPECT_EQ(failure.kind, Thrown::TypeError);
        EXPECT_EQ(e.id, 302);
        EXPECT_STREQ(e.what(), failure.what);
    }
    catch (const std::invalid_argument& e)
    {
        EXPECT_EQ(failure.kind, Thrown::InvalidArgument);
        EXPECT_STREQ(e.what(), failure.what);
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ(failure.kind, Thrown::Runtime);
        EXPECT_STREQ(e.what(), failure.what);
    }
}

// Each instance is named after its row, so row names must be valid gtest names made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, RequestFailures, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& info)
                         { return std::string(info.param.name); });

// Value conversions: one member changed, and the bytes it gives at its offset.

struct Conversion
{
    const char* name;
    const char* code;
    const char* sample;
    const char* path;
    json value;
    std::size_t offset;
    const char* bytes;
};

// A sum such as 79 + 57 is the list header (79 bytes for R0327, as its size check below shows)
// plus the field's offset in the first record. For example, 1.9 truncates to 1, 4294967297 is 2^32
// + 1 so its low four bytes are 00000001, and 300 is 0x12C so one byte keeps 2C. An odd hex string
// such as "ABC" gains a leading zero, becoming 0ABC.
const Conversion kConversions[] = {
    {"IntFractionCut", "R0005", kR0005Request, "/samParamVer", 1.9, 18, "01"},
    {"IntLowByte", "R0005", kR0005Request, "/samParamVer", 256, 18, "00"},
    {"IntNegative", "R0005", kR0005Request, "/samParamVer", -1, 18, "FF"},
    {"IntUnsignedBeyondSigned", "R0005", kR0005Request, "/samParamVer", 18446744073709551615u, 18, "FF"},
    {"IntLowFourBytes", "R0036", kR0036Request, "/samTrnsctnSeq", 4294967297, 21, "00000001"},
    {"IntNegativeFourBytes", "R0036", kR0036Request, "/samTrnsctnSeq", -2, 21, "FFFFFFFE"},
    {"IntFourBytesFraction", "R0036", kR0036Request, "/samTrnsctnSeq", 12.7, 21, "0000000C"},
    {"IntOneByteOfThree", "R0517", kR0517Request, "/samIssuerId", 300, 18, "2C"},
    {"TextPadded", "R0005", kR0005Request, "/servAcctId", "ABC", 0, "'ABC' 20*7"},
    {"TextCut", "R0005", kR0005Request, "/servAcctId", "ABCDEFGHIJKL", 0, "'ABCDEFGHIJ' 01"},
    {"TextEmpty", "R0005", kR0005Request, "/servAcctId", "", 0, "20*10"},
    {"TextCutInVersionReport", "R0120", kR0120Request, "/encryptedData", std::string(40, 'E'), 813,
     "45*32 00"},
    {"HexOddDigits", "R0036", kR0036Request, "/operBaseAmt", "ABC", 357, "0ABC 0000"},
    {"HexOneByteKeepsFirst", "R0036", kR0036Request, "/samIssuerId", "0102", 10, "01 03"},
    {"HexTwelveDigitsPadded", "R0140", kSamRequest, "/samId", "010203040506", 14, "010203040506 0000"},
    {"HexOneDigit", "R0140", kSamRequest, "/samIssuerId", "5", 10, "05"},
    {"DecimalTwoDigits", "R0519", kR0519Request, "/issuedStatus", 3, 35, "'03'"},
    {"DecimalTrue", "R0519", kR0519Request, "/issuedStatus", true, 35, "'01'"},
    {"DecimalFalse", "R0519", kR0519Request, "/cardSaleStatus", false, 75, "'0'"},
    {"DecimalFraction", "R0519", kR0519Request, "/issuedStatus", 2.7, 35, "'02'"},
    {"DecimalCut", "R0519", kR0519Request, "/issuedStatus", 123, 35, "'12'"},
    {"DecimalThreeDigits", "R0519", kR0519Request, "/discountProfileDetailCodeMetro", 7, 53, "'007'"},
    {"DecimalOneCharacter", "R0519", kR0519Request, "/cardSaleStatus", 10, 75, "'1'"},
    {"DecimalTwoDigitsInThree", "R0327", kR0327Request, "/data/0/discountProfileDetailCodeMetro", 7, 79 + 57,
     "'07 '"},
    {"DecimalThreeDigitsInThree", "R0327", kR0327Request, "/data/0/discountProfileDetailCodeMetro", 123,
     79 + 57, "'123'"},
    {"DecimalTrueInRecord", "R0327", kR0327Request, "/data/0/cardSaleStatus", true, 79 + 79, "'1'"},
    {"DateWithDashes", "R3519", kR3519Request, "/profileExpireDate", "2024-01-31", 34, "'20240131'"},
    {"DateWithoutDashes", "R3519", kR3519Request, "/profileExpireDate", "20240131", 34, "'20240131'"},
    {"DateShortMonth", "R3519", kR3519Request, "/profileExpireDate", "2024-1-31", 34, "'2024131 '"},
    {"DateTimeCutToDate", "R0327", kR0327Request, "/data/0/profileStartDate", "2024-01-31 10:00", 79 + 41,
     "'20240131'"},
    {"ChangeNumberEmpty", "R0508", kR0508Request, "/changeNum", "", 18, "00*20"},
    {"ChangeNumberFull", "R0508", kR0508Request, "/changeNum", "ABCDEFGHIJKLMNOPQRST", 18,
     "'ABCDEFGHIJKLMNOPQRST'"},
    {"ChangeNumberCut", "R0508", kR0508Request, "/changeNum", "ABCDEFGHIJKLMNOPQRSTUVWXY", 18,
     "'ABCDEFGHIJKLMNOPQRST'"},
    {"ChangeNumberInRecord", "R0507", kR0507Request, "/data/0/changeNum", "1", 37 + 1, "00*19 '1'"},
    {"PlainTextNotFilledInRecord", "R0507", kR0507Request, "/data/0/prevFailChangeNum", "PREV1", 37 + 85,
     "'PREV1' 20*15"},
    {"HexDigitsTen", "R0324", kR0324Request, "/data/0/trnsctnType", 10, 79 + 29, "'0a'"},
    {"HexDigitsLowerCase", "R0324", kR0324Request, "/data/0/trnsctnType", 171, 79 + 29, "'ab'"},
    {"HexDigitsFirstTwoOfThree", "R0324", kR0324Request, "/data/0/trnsctnType", 256, 79 + 29, "'10'"},
    {"HexDigitsTrue", "R0324", kR0324Request, "/data/0/trnsctnType", true, 79 + 29, "'01'"},
    {"HexDigitsFraction", "R0324", kR0324Request, "/data/0/trnsctnType", 2.9, 79 + 29, "'02'"},
    {"HexDigitsNegative", "R0324", kR0324Request, "/data/0/trnsctnType", -1, 79 + 29, "'ff'"},
    {"RecordOneByteNumber", "R0323", kR0323Request, "/data/0/numGroupPass", 300, 59 + 264, "2C"},
    {"RecordTwoByteNumber", "R0038", kR0038Request, "/data/0/cashValue", -2, 91 + 6, "FFFE"},
    {"CipherFirstBlockOnly", "R0508", kR0508Request, "/changePasswd", "123456789", 38, "9612C9166D5C611F"},
    {"CipherOfEmptyPassword", "R0508", kR0508Request, "/changePasswd", "", 38, "00*8"},
};

void PrintTo(const Conversion& conversion, std::ostream* out)
{
    *out << conversion.name;
}

class ValueConversions : public ::testing::TestWithParam<Conversion>
{
protected:
    void SetUp() override { Helpers::setOperatorPassKey("12345678"); }
};

// The offset is in bytes, so it is doubled to index the hex string, and exactly expected.size()
// digits are compared.
TEST_P(ValueConversions, WriteTheExpectedBytes)
{
    const Conversion& conversion = GetParam();
    const auto message = MessageBuilder::build(
        conversion.code, edited(conversion.sample, {{conversion.path, conversion.value}}));
    const std::string expected = expectedHex(conversion.bytes);
    EXPECT_EQ(payloadHex(message).substr(2 * conversion.offset, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Fields, ValueConversions, ::testing::ValuesIn(kConversions),
                         [](const ::testing::TestParamInfo<Conversion>& info)
                         { return std::string(info.param.name); });

// The cardholder identity block: encAmka, hashedAmka and hashedAmkaPin as they go out.

struct IdentityCase
{
    const char* name;
    const char* code;
    const char* sample;
    Edits edits;
    std::size_t offset; // of encAmka
    const char* block;  // encAmka, hashedAmka, hashedAmkaPin
};

// Each offset locates encAmka, a 16-byte field followed by two 80-byte hashes. For R0517 these are
// the ranges {43, 16}, {59, 80} and {139, 80} that the sensitive-range test expects.
const IdentityCase kIdentityCases[] = {
    {"R0517_NoIdentityGoesOutEmpty",
     "R0517",
     kR0517Request,
     {{"/amka", kRemove}, {"/pin", kRemove}, {"/encAmka", kRemove}},
     43,
     "00*16 00*80 00*80"},
    {"R0517_AmkaOfOtherKindCountsAsAbsent",
     "R0517",
     kR0517Request,
     {{"/amka", 12345678901}, {"/pin", kRemove}, {"/encAmka", 7}},
     43,
     "00*16 00*80 00*80"},
    {"R3519_NoIdentityGoesOutEmpty",
     "R3519",
     kR3519Request,
     {{"/hashedAmka", kRemove}, {"/hashedAmkaPin", kRemove}},
     50,
     "00*16 00*80 00*80"},
    {"R0519_GivenHashesNotHashedAgain",
     "R0519",
     kR0519Request,
     {{"/hashedAmka", "HA"}, {"/hashedAmkaPin", "HP"}},
     84,
     "00*16 'HA' 00*78 'HP' 00*78"},
    {"R0519_LongHashKeepsFirst80",
     "R0519",
     kR0519Request,
     {{"/hashedAmka", std::string(90, 'A')}, {"/hashedAmkaPin", "HP"}},
     84,
     "00*16 41*80 'HP' 00*78"},
    {"R0327_OnlyHashesGiven",
     "R0327",
     kR0327Request,
     {{"/data/0/amka", kRemove},
      {"/data/0/pin", kRemove},
      {"/data/0/hashedAmka", "HA"},
      {"/data/0/hashedAmkaPin", "HP"}},
     79 + 122,
     "'0000000000000000' 'HA' 00*78 'HP' 00*78"},
    {"R0327_AmkaWithoutPin",
     "R0327",
     kR0327Request,
     {{"/data/0/pin", kRemove}},
     79 + 122,
     "'0000000000000000' " SHA_AMKA " 00*16 " SHA_AMKA " 00*16"},
    {"R0327_EncAmkaAsText",
     "R0327",
     kR0327Request,
     {{"/data/0/encAmka", "0A1B"}, {"/data/0/pin", kRemove}},
     79 + 122,
     "'0A1B' 20*12 " SHA_AMKA " 00*16 " SHA_AMKA " 00*16"},
    {"R0327_IdentityMemberOfOtherKind",
     "R0327",
     kR0327Request,
     {{"/data/0/encAmka", 5}, {"/data/0/pin", 1234}},
     79 + 122,
     "'0000000000000000' " SHA_AMKA " 00*16 " SHA_AMKA " 00*16"},
};

void PrintTo(const IdentityCase& identity, std::ostream* out)
{
    *out << identity.name;
}

class IdentityBlock : public ::testing::TestWithParam<IdentityCase>
{
};

// Compared the same way as ValueConversions. This suite sets no pass key.
TEST_P(IdentityBlock, WritesHashesNotTheNumber)
{
    const IdentityCase& identity = GetParam();
    const auto message = MessageBuilder::build(identity.code, edited(identity.sample, identity.edits));
    const std::string expected = expectedHex(identity.block);
    EXPECT_EQ(payloadHex(message).substr(2 * identity.offset, expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(Requests, IdentityBlock, ::testing::ValuesIn(kIdentityCases),
                         [](const ::testing::TestParamInfo<IdentityCase>& info)
                         { return std::string(info.param.name); });

TEST_F(MessageBuilderTest, AmkaAndPinNeverReachTheWire)
{
    // Built from the unedited R0519 sample.
    const std::string payload =
        String::toHex(MessageBuilder::build("R0519", json::parse(kR0519Request))->payload().data());
    // The hex of these eleven digit characters must not appear anywhere in the payload.
    EXPECT_EQ(payload.find(String::toHex({'1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '1'})),
              std::string::npos);
}

// A password that is sent is not checked: one that no operator could have (too short, letters)
// goes out enciphered and as its hex digits, with no log line.
TEST_F(MessageBuilderTest, APasswordSentIsNotChecked)
{
    const struct
    {
        const char* pwd;
        const char* digits; // the second pwd field, as hex
    } cases[] = {{"12345", "0123450000000000"}, {"abcdef", "ABCDEF0000000000"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pwd);
        const json request = edited(kR0040Request, {{"/pwd", c.pwd}});
        std::shared_ptr<Message> message;
        // Collects the log lines written while build runs, so the test can check that none is an
        // error.
        const auto lines = LogCapture::capture([&] { message = MessageBuilder::build("R0040", request); });
        ASSERT_TRUE(message);
        const std::string payload = payloadHex(message);
        // Offset 28 holds the eight-byte enciphered pwd, compared with Helpers::encrypt of the
        // same text.
        EXPECT_EQ(payload.substr(2 * 28, 16), Helpers::encrypt(c.pwd));
        // Offset 36 holds pwd's characters as hex digits, padded with zeros to 16. "12345" has an
        // odd count and gains a leading zero: 0123450000000000.
        EXPECT_EQ(payload.substr(2 * 36, 16), c.digits);
        EXPECT_EQ(LogCapture::count(lines, "ERROR"), 0) << ::testing::PrintToString(lines);
    }
}

// Secrets are marked so that the frame log can mask them.

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Converted to plain pairs so that EXPECT_EQ can compare and print them.
Ranges sensitiveRanges(const std::shared_ptr<Message>& message)
{
    Ranges ranges;
    for (const auto& range : message->sensitiveRanges())
        ranges.emplace_back(range.offset, range.length);
    return ranges;
}

TEST_F(MessageBuilderTest, SensitiveRangesCoverPasswordsAndIdentity)
{
    const struct
    {
        const char* code;
        const char* sample;
        Ranges ranges;
    } cases[] = {
        {"R0040", kR0040Request, {{28, 8}, {36, 8}}},
        {"R0005", kR0005Request, {}},
        {"R3508", kR0508Request, {{38, 8}}},
        {"R0517", kR0517Request, {{43, 16}, {59, 80}, {139, 80}}},
        {"R3519", kR3519Request, {{50, 16}, {66, 80}, {146, 80}}},
    };
    // R0040 marks both eight-byte pwd fields, R0005 marks nothing, and R0517 and R3519 mark the 16
    // + 80 + 80 bytes of the identity block.
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.code);
        json request = json::parse(entry.sample);
        request["changeAmt"] = 1;
        request["procsngResult"] = "00";
        EXPECT_EQ(sensitiveRanges(MessageBuilder::build(entry.code, request)), entry.ranges);
    }
}

TEST_F(MessageBuilderTest, SensitiveRangesFollowEachRecord)
{
    json request = json::parse(kR0507Request);
    // With the first record duplicated, the ranges repeat every 119 bytes: 37 + 21 in the first
    // record and 37 + 119 + 21 in the second.
    request["data"].push_back(request["data"][0]);
    EXPECT_EQ(sensitiveRanges(MessageBuilder::build("R0507", request)),
              (Ranges{{37 + 21, 8}, {37 + 119 + 21, 8}}));
}

// A record list too long for the two-byte payload length is refused, never sent with a wrapped
// length: "R0110" has a 39-byte header and 24-byte records, so 2729 records fill 65535 bytes.
TEST_F(MessageBuilderTest, RecordListUpToTheLengthLimitIsBuilt)
{
    // 39 + 2729 × 24 = 39 + 65496 = 65535, exactly the largest length two bytes can hold.
    json request = {{"servAcctId", "SA1"}, {"samId", "01"}, {"transmDate", "20240131120000"}};
    const json record = {
        {"transmSeq", 1}, {"eventCd", "E1"}, {"eventOccurDate", "20240131"}, {"startEndTypeCd", "S"}};
    request["data"] = json::array();
    for (int i = 0; i < 2729; ++i)
        request["data"].push_back(record);

    const auto message = MessageBuilder::build("R0110", request);
    EXPECT_EQ(message->payload().size(), 65535u);
    // serialize adds the same 11 bytes of framing as in the R0010 test.
    EXPECT_EQ(message->serialize().size(), 65535u + 11);
}

TEST_F(MessageBuilderTest, RecordListBeyondTheLengthLimitIsRefused)
{
    const struct
    {
        const char* code;
        const char* sample;
        std::size_t records;
    } cases[] = {{"R0110", nullptr, 2730}, {"R0327", kR0327Request, 206}, {"R0322", kR0322Request, 273}};
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(entry.code);
        // R0110 has no sample, so a minimal request with one record is built inline.
        json request = entry.sample ? json::parse(entry.sample)
                                    : json{{"servAcctId", "SA1"},
                                           {"samId", "01"},
                                           {"transmDate", "20240131120000"},
                                           {"data",
                                            {{{"transmSeq", 1},
                                              {"eventCd", "E1"},
                                              {"eventOccurDate", "1"},
                                              {"startEndTypeCd", "S"}}}}};
        // The first record is copied before the list is replaced with an empty array and refilled.
        const json record = request["data"][0];
        request["data"] = json::array();
        for (std::size_t i = 0; i < entry.records; ++i)
            request["data"].push_back(record);
        try
        {
            MessageBuilder::build(entry.code, request);
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            // Only the part of the text that names the limit is checked.
            EXPECT_NE(std::string(e.what()).find("exceeds the limit of 65535"), std::string::npos)
                << e.what();
        }
    }
}

TEST_F(MessageBuilderTest, RecordListJustBelowTheLimitForProfiles)
{
    json request = json::parse(kR0327Request);
    const json record = request["data"][0];
    for (int i = 1; i < 205; ++i)
        request["data"].push_back(record);
    // The sample already holds one record, so the loop brings the list to 205: 79 + 205 × 318 =
    // 65269 bytes, under the limit.
    EXPECT_EQ(MessageBuilder::build("R0327", request)->payload().size(), 79u + 205 * 318);
}

// A floating-point number that no 64-bit integer can hold is refused rather than converted with
// undefined behaviour; integers of any size keep their low bytes.
TEST_F(MessageBuilderTest, FloatOutsideTheIntegerRangeIsRefused)
{
    // 9223372036854775808.0 is 2^63, one past the largest int64. ±1e19, 1e20, 1e300 and NaN are
    // also outside the range.
    const struct
    {
        const char* code;
        const char* sample;
        const char* path;
        json value;
    } cases[] = {
        {"R0005", kR0005Request, "/samParamVer", 1e19},
        {"R0005", kR0005Request, "/samParamVer", -1e19},
        {"R0005", kR0005Request, "/samParamVer", 9223372036854775808.0},
        {"R0005", kR0005Request, "/samParamVer", 1e300},
        {"R0005", kR0005Request, "/samParamVer", std::numeric_limits<double>::quiet_NaN()},
        {"R0519", kR0519Request, "/issuedStatus", 1e19},
        {"R0324", kR0324Request, "/data/0/trnsctnType", -1e300},
        {"R0038", kR0038Request, "/data/0/cashQty", 1e20},
    };
    for (const auto& entry : cases)
    {
        SCOPED_TRACE(std::string(entry.code) + " " + entry.path + " " + entry.value.dump());
        try
        {
            MessageBuilder::build(entry.code, edited(entry.sample, {{entry.path, entry.value}}));
            ADD_FAILURE() << "no exception";
        }
        catch (const std::runtime_error& e)
        {
            // The key is the path's last token, so "/data/0/cashQty" gives "cashQty".
            const std::string key = std::string(entry.path).substr(std::string(entry.path).rfind('/') + 1);
            EXPECT_EQ(e.what(), "JSON number out of the 64-bit integer range : " + key);
        }
    }
}

TEST_F(MessageBuilderTest, FloatAtTheEdgesOfTheIntegerRangeIsWritten)
{
    // -2^63 is the lowest int64, and 9223372036854774784.0 is 2^63 - 1024, the largest double
    // below 2^63. Both are multiples of 256, so their low byte is 00. -0.5 truncates to 0, and
    // 255.99 truncates to 255, written FF.
    const std::pair<json, const char*> cases[] = {
        {-9223372036854775808.0, "00"}, {9223372036854774784.0, "00"}, {-0.5, "00"}, {255.99, "FF"}};
    for (const auto& [value, byte] : cases)
    {
        SCOPED_TRACE(value.dump());
        const auto message = MessageBuilder::build("R0005", edited(kR0005Request, {{"/samParamVer", value}}));
        // Byte 18 of the payload, which is hex digits 36 and 37: the samParamVer byte, as in the
        // conversion table.
        EXPECT_EQ(payloadHex(message).substr(36, 2), byte);
    }
}

// XML requests: items copied from "data", destination from the request.

// The document with its send date, the time of serialisation, replaced by '*'.
std::string maskedDocument(const std::shared_ptr<Message>& message)
{
    // If the message is not an XMLMessage, the cast gives null and the test is marked as failed.
    const auto xml = std::dynamic_pointer_cast<XMLMessage>(message);
    EXPECT_NE(xml, nullptr);
    std::string document = xml->toXMLStr();
    const std::string open = "<sendDate>";
    const std::size_t start = document.find(open);
    const std::size_t end = document.find("</sendDate>");
    EXPECT_NE(start, std::string::npos);
    // The send date is 14 characters long.
    EXPECT_EQ(end - start - open.size(), 14u);
    if (start != std::string::npos && end != std::string::npos)
        document.replace(start + open.size(), end - start - open.size(), "*");
    return document;
}

// The whole document of each request; the second MM604 element shows one item per element of
// "data", each with the listed members only.
TEST_F(MessageBuilderTest, XmlDocuments)
{
    // The second element changes eventCd and adds "extra", a member that is not listed and must
    // not appear.
    json twoEvents = json::parse(kMM604Request);
    json second = twoEvents["data"][0];
    second["eventCd"] = "E002";
    second["extra"] = "ignored";
    twoEvents["data"].push_back(second);

    struct Case
    {
        const char* code;
        json request;
        const char* document;
    };
    // Item members come out in key order. creatDeviceId and the Destination block are taken from
    // the request's top level, and totDataCnt counts the elements of "data".
    const Case cases[] = {
        {"MM685", json::parse(kMM685Request), R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<AFC>
    <Header>
        <messageId>MM685</messageId>
        <messageVersion>1</messageVersion>
        <messageRevision>0</messageRevision>
        <encryptionCode>0</encryptionCode>
        <crcCheckCode>0</crcCheckCode>
        <sendDate>*</sendDate>
        <creatDeviceId>DEV9</creatDeviceId>
        <totDataCnt>1</totDataCnt>
    </Header>
    <Destination>
        <agencyId>AG1</agencyId>
        <stationId>ST2</stationId>
        <deviceId>DEV9</deviceId>
    </Destination>
    <MultiInfo>
        <Info>
            <cashType>N</cashType>
            <deviceId>D1</deviceId>
            <differYn>N</differYn>
            <namePu>BOX1</namePu>
            <operatorId>OP7</operatorId>
            <qty>5</qty>
            <statusType>F</statusType>
            <unitType>B</unitType>
            <value>200</value>
        </Info>
    </MultiInfo>
</AFC>
)"},
        {"MM604", twoEvents, R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<AFC>
    <Header>
        <messageId>MM604</messageId>
        <messageVersion>1</messageVersion>
        <messageRevision>0</messageRevision>
        <encryptionCode>0</encryptionCode>
        <crcCheckCode>0</crcCheckCode>
        <sendDate>*</sendDate>
        <creatDeviceId>DEV9</creatDeviceId>
        <totDataCnt>2</totDataCnt>
    </Header>
    <Destination>
        <agencyId>AG1</agencyId>
        <stationId>ST2</stationId>
        <deviceId>DEV9</deviceId>
    </Destination>
    <MultiInfo>
        <Info>
            <deviceClassCd>TVM</deviceClassCd>
            <deviceId>D1</deviceId>
            <eventCd>E001</eventCd>
            <eventStatus>1</eventStatus>
            <lordPoint>L1</lordPoint>
            <occurrenceDate>20240131120000</occurrenceDate>
            <savePoint>S1</savePoint>
            <stationId>ST2</stationId>
        </Info>
        <Info>
            <deviceClassCd>TVM</deviceClassCd>
            <deviceId>D1</deviceId>
            <eventCd>E002</eventCd>
            <eventStatus>1</eventStatus>
            <lordPoint>L1</lordPoint>
            <occurrenceDate>20240131120000</occurrenceDate>
            <savePoint>S1</savePoint>
            <stationId>ST2</stationId>
        </Info>
    </MultiInfo>
</AFC>
)"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        const auto message = MessageBuilder::build(c.code, c.request);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->type(), Message::XmlRequest);
        // For an XML message, id() is the request code.
        EXPECT_EQ(message->id(), c.code);
        EXPECT_EQ(maskedDocument(message), c.document);
    }
}

TEST_F(MessageBuilderTest, XmlItemsAreCopiesOfTheListedMembers)
{
    json request = json::parse(kMM685Request);
    json& element = request["data"][0];
    // The listed members keep their JSON kind: the string "5", 1.5, true, an object and the number
    // 7 are copied unchanged. A number is accepted for deviceId inside data, unlike the top-level
    // deviceId.
    element["qty"] = "5";
    element["value"] = 1.5;
    element["differYn"] = true;
    element["namePu"] = {{"nested", 1}};
    element["deviceId"] = 7;
    element["unlisted"] = "dropped";
    const auto xml = std::dynamic_pointer_cast<XMLMessage>(MessageBuilder::build("MM685", request));
    ASSERT_NE(xml, nullptr);
    EXPECT_EQ(xml->agencyId(), "AG1");
    EXPECT_EQ(xml->stationId(), "ST2");
    EXPECT_EQ(xml->deviceId(), "DEV9");
    // "unlisted" is erased from the local copy, so it equals an item holding only the listed
    // members.
    element.erase("unlisted");
    EXPECT_EQ(xml->multiInfo(), json::array({element}));
}

TEST_F(MessageBuilderTest, XmlDataShapes)
{
    const json item = json::parse(kMM685Request)["data"][0];
    json other = item;
    other["deviceId"] = "D2";

    // An empty list leaves the items null; an object gives its member values in key order.
    json request = json::parse(kMM685Request);
    request["data"] = json::array();
    auto xml = std::dynamic_pointer_cast<XMLMessage>(MessageBuilder::build("MM685", request));
    // An empty list gives null items, a count of 0 and an empty MultiInfo element.
    EXPECT_TRUE(xml->multiInfo().is_null());
    EXPECT_NE(maskedDocument(xml).find("<totDataCnt>0</totDataCnt>"), std::string::npos);
    EXPECT_NE(maskedDocument(xml).find("<MultiInfo/>"), std::string::npos);

    // An object's values are taken in key order, "a" before "b", so other comes before item.
    request["data"] = {{"b", item}, {"a", other}};
    xml = std::dynamic_pointer_cast<XMLMessage>(MessageBuilder::build("MM685", request));
    EXPECT_EQ(xml->multiInfo(), json::array({other, item}));
}

} // namespace
