/*
 * Runs each golden vector through MessageBuilder::build as its own parameterised Google Test case.
 * Each case checks that the built message reports the request code as its id, version "1",
 * revision "0" and the binary-request type. It then checks that the payload matches the expected
 * bytes, which are written in the notation that payloadBytes parses. Long requests and payloads
 * come from RequestSamples.h. The operator-password key is set once for the whole suite before any
 * case runs, and every cipher in the vectors relies on that key.
 */
#include "Helpers.h"
#include "MessageBuilder.h"
#include "PayloadNotation.h"
#include "RequestSamples.h"
#include "String.h"

#include <gtest/gtest.h>

// Golden vectors: request code and JSON parameters, and the payload the back office expects,
// written out field by field from the request layouts. Payload notation: hex byte pairs,
// 'quoted ASCII text', and XX*N for N bytes of XX. The operator-password key is "12345678"
// (single DES).

namespace
{

using Backend::Message;
using Backend::MessageBuilder;
using nlohmann::json;

// Shared start of the payloads whose requests use servAcctId "SA1" and samId 0102030405060708: the
// account text space-filled to ten bytes, then the eight samId bytes. The trailing blank lets it
// be joined to the rest of a payload by literal concatenation.
#define SAM_PREFIX "'SA1' 20*7 0102030405060708 "

// One test case. Every member points at a string literal, so the table can be a plain const array
// handed to ValuesIn.
struct Vector
{
    // Becomes the gtest parameter name and the printed value, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    // Passed to the builder and expected back as the message id. R0035 reuses the R0036 request
    // and payload, so only the code tells those two cases apart.
    const char* code;
    // Parsed at test time; json::parse throws on malformed text, and gtest reports that as a
    // failure of the case.
    const char* request;
    const char* payload;
};

// The vectors pin down conversions. Text is space-filled and cut to width ('ACCT123456XY' gives
// ten bytes 'ACCT123456'). Odd-length hex gets a leading zero and is zero-filled on the right
// (samId "abc" gives 0A BC then six 00 bytes; "1" gives 01 00). Integers are big-endian (cardBal
// 1000 gives 000003E8). Password digits sit as nibbles beside their cipher ("1234567" gives
// 01234567 and four 00 bytes).
const Vector kVectors[] = {
    // Device set-up.
    {"R0005", "R0005", kR0005Request,
     "'ACCT1' 20*5 0102030405060708 02 03 'FW1' 20*11 'FP2' 20*11 'NL3' 20*11 'EL' 'EUR ' '2 ' 'DM' 'Y' "
     "00*2 00*4"},
    {"R3005_OddResult", "R3005",
     R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "procsngResult": "1"})",
     "'ACCT1' 20*5 0102030405060708 0100 00*3"},
    {"R3010", "R3010", R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "procsngResult": "ABCD"})",
     "'ACCT1' 20*5 0102030405060708 ABCD 00*3"},
    {"R0010_ShortSamId", "R0010", R"({"servAcctId": "ACCT1", "samId": "abc"})", "'ACCT1' 20*5 0ABC 00*6 00"},
    {"R0100_LongValuesAndExtraMember", "R0100",
     R"({"servAcctId": "ACCT123456XY", "samId": "0102030405060708090A", "extra": 1})",
     "'ACCT123456' 0102030405060708 00"},

    // Operator login and file download.
    {"R0040_SixDigitPassword", "R0040", kR0040Request,
     "'ACCT1' 20*5 0102030405060708 'OP7' 20*7 " CIPHER_123456 " 123456 00*5 1122334455667788 00*3"},
    {"R0040_SevenDigitPassword", "R0040",
     R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "operatorId": "OP7", "pwd": "1234567",
         "operatorCardNum": "1122334455667788"})",
     "'ACCT1' 20*5 0102030405060708 'OP7' 20*7 " CIPHER_1234567 " 01234567 00*4 1122334455667788 00*3"},
    {"R0040_NineDigitPasswordKeepsFirstBlock", "R0040",
     R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "operatorId": "OPERATOR789", "pwd": "123456789",
         "operatorCardNum": "1122334455667788"})",
     "'ACCT1' 20*5 0102030405060708 'OPERATOR78' " CIPHER_123456789 " 0123456789 00*3 1122334455667788 00*3"},
    {"R0040_EmptyPassword", "R0040",
     R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "operatorId": "OP7", "pwd": "",
         "operatorCardNum": "1122334455667788"})",
     "'ACCT1' 20*5 0102030405060708 'OP7' 20*7 00*16 1122334455667788 00*3"},
    {"R0016", "R0016",
     R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "fileLnkItemId": "FA701", "verClassCd": "1",
         "newReqYn": "Y", "lastRcvVer": "20240101000000", "lastRcvNum": "0000000001"})",
     "'ACCT1' 20*5 0102030405060708 'FA701' '1' 'Y' '20240101000000' '0000000001' 00*2"},

    // Shift closing: "R0035" is the "R0036" payload under another code.
    {"R0036", "R0036", kR0036Request, kR0036Payload},
    {"R0035", "R0035", kR0036Request, kR0036Payload},
    {"R3036", "R3036", kR3036Request, kR3036Payload},

    // Version report.
    {"R0120", "R0120", kR0120Request, kR0120Payload},

    // SAM authentication: the same members in five request and five confirmation layouts.
    {"R0140", "R0140", kSamRequest,
     "'SA1' 20*7 05 12 13 15 0102030405060708 A1A2A3A4 01020304 B1B2B3B4B5B6B7B8 00"},
    {"R0142", "R0142", kSamRequest,
     "'SA1' 20*7 05 12 13 15 0102030405060708 A1A2A3A4 01020304 B1B2B3B4B5B6B7B8 00"},
    {"R0143", "R0143", kSamRequest,
     "'SA1' 20*7 05 12 13 14 15 0102030405060708 A1A2A3A4 01020304 B1B2B3B4B5B6B7B8"},
    {"R0141_SignatureLast", "R0141", kSamRequest,
     "'SA1' 20*7 05 12 13 14 15 0102030405060708 01020304 B1B2B3B4B5B6B7B8 A1A2A3A4"},
    {"R0153", "R0153", kSamRequest,
     "'SA1' 20*7 05 12 13 15 0102030405060708 16 A1A2A3A4 01020304 B1B2B3B4B5B6B7B8 00"},
    {"R3140", "R3140", kSamConfirmRequest, SAM_PREFIX "C1C2C3C4 9000 00*3"},
    {"R3141", "R3141", kSamConfirmRequest, SAM_PREFIX "C1C2C3C4 9000 00*2"},
    {"R3142", "R3142", kSamConfirmRequest, SAM_PREFIX "21 C1C2C3C4 9000 00*3"},
    {"R3143", "R3143", kSamConfirmRequest, SAM_PREFIX "21 22 C1C2C3C4 9000 00*2"},
    {"R3153", "R3153", kSamConfirmRequest, SAM_PREFIX "16 C1C2C3C4 9000 00*3"},

    // Internet reload, change voucher, subsidy reload and personal profile.
    {"R0331", "R0331",
     R"({"servAcctId": "SA1", "samId": "0102030405060708", "internetReloadNum": "IR0001",
         "internetReloadPasswd": "987654", "cardNum": "1122334455667788", "reloadablePassCnt": 5,
         "internetReloadSrcCd": "WB", "cardBal": 1000})",
     SAM_PREFIX "'IR0001' 20*12 " CIPHER_987654 " 1122334455667788 00000005 'WB' 000003E8 00"},
    {"R3331", "R3331",
     R"({"servAcctId": "SA1", "samId": "0102030405060708", "internetReloadNum": "IR0001",
         "internetReloadPasswd": "987654", "cardNum": "1122334455667788", "procsngResult": "9000"})",
     SAM_PREFIX "'IR0001' 20*12 " CIPHER_987654 " 1122334455667788 9000 00"},
    {"R0508_ChangeNumberFilledAtFront", "R0508", kR0508Request,
     SAM_PREFIX "00*15 'CH123' " CIPHER_4321 " 00*3"},
    {"R3508", "R3508",
     R"({"servAcctId": "SA1", "samId": "0102030405060708", "changeNum": "CH123", "changePasswd": "4321",
         "changeAmt": 250, "procsngResult": "9000"})",
     SAM_PREFIX "00*15 'CH123' " CIPHER_4321 " 000000FA 9000 00*5"},
    {"R0515", "R0515",
     R"({"servAcctId": "SA1", "samId": "0102030405060708", "cardNum": "1122334455667788",
         "reloadablePassCnt": 5, "cardBal": 1000})",
     SAM_PREFIX "1122334455667788 00000005 000003E8 00"},
    {"R3515", "R3515", kSubsidyConfirmRequest, SAM_PREFIX "'SR0001' 20*12 1122334455667788 9000 00"},
    {"R3517", "R3517", kSubsidyConfirmRequest, SAM_PREFIX "'SR0001' 20*12 1122334455667788 9000 00"},
    {"R0517_IdentityFromAmkaAndPin", "R0517", kR0517Request,
     SAM_PREFIX
     "010203040506070809 1122334455667788 00000005 000003E8 00112233445566778899AABBCCDDEEFF " SHA_AMKA
     " 00*16 " SHA_AMKA_PIN " 00*16 00*9"},
    {"R0519_ConvertedFieldsAndAmkaAlone", "R0519", kR0519Request,
     SAM_PREFIX
     "010203040506070809 1122334455667788 '03' '20240131' '20291231' '007' '20250630' '123' '20250731' "
     "'1' '19900517' 00*16 " SHA_AMKA " 00*16 " SHA_AMKA " 00*16 00*2"},
    {"R3519_HashesAsGiven", "R3519", kR3519Request,
     SAM_PREFIX "'PX01' 20*12 '20291231' 1122334455667788 00*16 'HA' 00*78 'HP' 00*78 9000 00*2 00"},

    // Record lists.
    {"R0038_TwoRecords", "R0038", kR0038Request,
     SAM_PREFIX
     "00 'H' '20240131120000' 'C' '20240131115959' '20240131060000' '20240131120000' 'OP7' 20*7 "
     "00000002 'D' '1' 00000003 01F4 'N' 'BOX1' 20*6 00 'D' '2' 00000004 0001 'C' 'HOPPER2' 20*3 00"},
    {"R0110", "R0110",
     R"({"servAcctId": "SA1", "samId": "0102030405060708", "transmDate": "20240131120000", "data": [
             {"transmSeq": 7, "eventCd": "E001", "eventOccurDate": "20240131110000", "startEndTypeCd": "S"}]})",
     SAM_PREFIX "00*2 'H' '20240131120000' 00000001 'D' 00000007 'E001' '20240131110000' 'S'"},
    {"R0110_NoRecords", "R0110",
     R"({"servAcctId": "SA1", "samId": "0102030405060708", "transmDate": "20240131120000", "data": []})",
     SAM_PREFIX "00*2 'H' '20240131120000' 00000000"},
    {"R0112", "R0112",
     R"({"servAcctId": "SA1", "samId": "0102030405060708", "transmDate": "20240131120000", "data": [
             {"deviceId": "DEV01", "unitTypeCd": "B", "cashQty": 10, "cashValue": 200, "cashTypeCd": "N",
              "physUnitNm": "BOX1", "statTypeCd": "F", "operatorId": "OP7", "differYn": "N"}]})",
     SAM_PREFIX "00*2 'H' '20240131120000' 00000001 'D' 'DEV01' 20*4 'B' 0000000A 00C8 'N' 'BOX1' 20*6 'F' "
                "'OP7' 20*7 'N' 00*4 00"},
    {"R0321_IgnoresHsmFlag", "R0321", kR0321Request, kR0321Payload},
    {"R0322", "R0322", kR0322Request, kR0322Payload},
    {"R0323_IgnoresHsmFlag", "R0323", kR0323Request, kR0323Payload},
    {"R0324", "R0324", kR0324Request,
     SAM_PREFIX "'H' 00000001 00*56 'D' 'CT0001' 20*8 '20240131120000' '0a' 000005DC 'APPROVED' 20*8 00*97"},
    {"R0327", "R0327", kR0327Request,
     SAM_PREFIX
     "'H' 00000001 00*56 'D' '20240131120000' 'PX01' 20*12 1122334455667788 '03' '20240131' '20291231' "
     "'07 ' '20250630' '123' '20250731' '1' '19900517' '20231231' '01 ' '20230630' '00 ' '20230731' "
     "0000002A '0000000000000000' " SHA_AMKA " 00*16 " SHA_AMKA_PIN " 00*16 '00' 00*18"},
    {"R0507", "R0507", kR0507Request,
     SAM_PREFIX
     "'H' '20240131120000' 00000001 'D' 00*8 'CHANGE000012' " CIPHER_4321 " A1B2C3D4E5F60718 "
     "0000000B 1122334455667788 0000000C 'R1' '20240131120000' 0000012C 000001F4 000000C8 000000C8 "
     "'PREV00000012' 20*8 'F01' 20240131120000 00*4"},
};

// gtest finds this overload by argument-dependent lookup in this namespace and uses it to print a
// failing parameter; without it the struct would be dumped as raw bytes.
void PrintTo(const Vector& vector, std::ostream* out)
{
    *out << vector.name;
}

// Fixture for the vector table; it keeps no state of its own.
class RequestVectors : public ::testing::TestWithParam<Vector>
{
protected:
    // Runs once before the first case. The cipher macros were computed under this key, so every
    // password vector would mismatch if the key differed.
    static void SetUpTestSuite() { Helpers::setOperatorPassKey("12345678"); }
};

TEST_P(RequestVectors, PayloadMatchesLayout)
{
    // Reference into the static table, valid for the whole case.
    const Vector& vector = GetParam();
    // The code alone chooses the layout: the same kSamRequest JSON gives a different field order
    // under R0140 and R0141.
    const auto message = MessageBuilder::build(vector.code, json::parse(vector.request));
    // ASSERT ends the case here, so the checks below never dereference a null message.
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->id(), vector.code);
    // Every binary code in the table is expected to report version "1" and revision "0".
    EXPECT_EQ(message->ver(), "1");
    EXPECT_EQ(message->rev(), "0");
    EXPECT_EQ(message->type(), Message::BinaryRequest);
    // The built payload and the parsed expectation go through the same String::toHex call, so any
    // difference in length or content shows as a difference between the two results.
    EXPECT_EQ(String::toHex(message->payload().data()), String::toHex(payloadBytes(vector.payload)));
}

// The name generator uses Vector::name, giving cases such as
// EveryBinaryCode/RequestVectors.PayloadMatchesLayout/R0040_EmptyPassword. gtest rejects duplicate
// names and names that are not valid identifiers.
INSTANTIATE_TEST_SUITE_P(EveryBinaryCode, RequestVectors, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<Vector>& info)
                         { return std::string(info.param.name); });

} // namespace
