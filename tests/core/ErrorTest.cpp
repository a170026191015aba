/*
 * Checks the Error value type against a table of code texts. Every code in a sampled range, plus
 * the int extremes, must map to its text or to "<unknown>". what() must agree with toString(), and
 * the boolean conversion must be false only for code 0. A second test pins the named Error::Code
 * enumerators to their numbers and texts and checks the round trip from a bare int back to the
 * enumerator. A third test checks default construction, copying and throwing by value.
 */
#include "Error.h"

#include <climits>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>

namespace
{

// The texts of every known code; every other code reads "<unknown>".
const std::map<int, std::string> kKnownTexts = {
    {0, "None"},
    {1, "SERVR_ERR"},
    {2, "DB_TRNSCTN_ERR"},
    {3, "HSM_AUTH_ERR"},
    {4, "DB_TRNSCTN_ERR_LSAM"},
    {5, "NON_REFUNDABLE"},
    {6, "SUBSIDY_ALREADY_RECHARGED"},
    {7, "SUBSIDY_SUSPENDED"},
    {8, "NO_SUBSIDY_INFO"},
    {9, "CARD_BL"},
    {11, "DATA_FORMAT_ERR"},
    {12, "DUP_ERR"},
    {13, "SERV_ACCT_NOT_FOUND"},
    {14, "CARD_NUM_NOT_FOUND"},
    {15, "LSAM_NOT_FOUND"},
    {17, "NOT_REGISTERED_ERR"},
    {18, "ADVANCED_DEPOSIT_INSUFFICIENCY"},
    {19, "AGENT_NOT_FOUND"},
    {21, "DOWNLOAD_NOT_REQUIRED"},
    {22, "TOTAL_TRNSCTN_CNT_MISMATCH"},
    {23, "TOTAL_TRNSCTN_AMT_MISMATCH"},
    {25, "ISSUER_NOT_FOUNT"},
    {29, "HSM_CONNECTION_FAIL"},
    {30, "HSM_CONNECTION_TIMEOUT"},
    {31, "HSM_SERVER_ERR"},
    {32, "HSM_MSG_ERR"},
    {33, "BLACKLISTED_SERV_ACCT"},
    {34, "ACCESS_LSAM_CREDIT_LIMIT"},
    {35, "LSAM_PARM_ERR"},
    {36, "MSG_AUTH_FAIL"},
    {37, "BLOCKED_HW_ID"},
    {38, "BLOCKED_SAM_ID"},
    {39, "BLOCKED_HW_SAM"},
    {40, "HW_ID_NOT_FOUND"},
    {41, "POSSIBLE_LSAM_RELOAD_AMT_MISMATCH"},
    {42, "NOT_EXIST_INTERNET_RELOAD"},
    {43, "INVALID_PASSWORD"},
    {44, "EXCEED_LIMIT_CNT_OF_PASSWD_CHECK"},
    {45, "EXCEED_LIMIT_CNT_FOR_PASS_RELOAD"},
    {46, "AGENCY_NOT_FOUND"},
    {47, "NOT_EXIST_REFUNDABLE_CHANGE"},
    {48, "EXCESS_OF_CARD_MAX_RELOAD"},
    {49, "NOT_SOLD_CARD"},
    {50, "NO_TOP_UP"},
    {51, "NO_SERVICE_TIME"},
    {52, "CARD_IS_SWITCHED"},
    {53, "EXTERNAL_GOV_INTERFACE_ERROR"},
    {54, "SAME_EXP_DATE"},
    {55, "PROFILE_MISMATCH"},
    {56, "NOT_FOUND_EXP_DATE"},
    {57, "INVALID_AMKA_PIN"},
    {58, "AGED_PROFILE"},
    {99, "ETC_ERR"},
    {100, "Request not supported"},
    {101, "Connection refused"},
    {102, "Connection broken"},
    {103, "Transmit failed"},
    {104, "Malformed request"},
    {105, "Malformed response"},
    {106, "Receive timeout"},
};

} // namespace

TEST(ErrorTest, EveryCodeHasItsTextOrUnknown)
{
    // Sixty entries. An entry silently dropped by a duplicate key in the initializer list (the map
    // keeps only the first) fails here, before any text is compared.
    ASSERT_EQ(kKnownTexts.size(), 60u);
    // The int extremes and ±1000 lie far outside the table and must still read as "<unknown>". The
    // gaps inside it, such as 10, 16 and 20, are covered by the sweep from -1 to 107.
    std::vector<int> codes = {INT_MIN, -1000, INT_MAX, 1000};
    for (int code = -1; code <= 107; ++code)
        codes.push_back(code);
    for (int code : codes)
    {
        // The loop runs 113 codes (four probes plus 109 from the sweep), so each failure is tagged
        // with the code that produced it.
        SCOPED_TRACE("code " + std::to_string(code));
        const Error error(code);
        auto known = kKnownTexts.find(code);
        const std::string expected = known == kKnownTexts.end() ? "<unknown>" : known->second;
        EXPECT_EQ(error.toString(), expected);
        EXPECT_STREQ(error.what(), error.toString());
        EXPECT_EQ(error.code(), code);
        // Only code 0 converts to false, so any other code, known or not, reads as true in a
        // condition.
        EXPECT_EQ(static_cast<bool>(error), code != 0);
    }
}

TEST(ErrorTest, NamedCodesKeepTheirValuesAndTexts)
{
    struct Case
    {
        Error::Code code;
        int value;
        const char* text;
    };
    const Case cases[] = {
        {Error::None, 0, "None"},
        {Error::RequestNotSupported, 100, "Request not supported"},
        {Error::ConnectionRefused, 101, "Connection refused"},
        {Error::ConnectionBroken, 102, "Connection broken"},
        {Error::TransmitFailed, 103, "Transmit failed"},
        {Error::MalformedRequest, 104, "Malformed request"},
        {Error::MalformedResponse, 105, "Malformed response"},
        {Error::ReceiveTimeout, 106, "Receive timeout"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        const Error named(c.code);
        EXPECT_EQ(named.code(), c.value);
        EXPECT_STREQ(named.toString(), c.text);
        // Built from the bare number, it converts back to the named code.
        EXPECT_EQ(static_cast<Error::Code>(Error(c.value)), c.code);
    }
}

TEST(ErrorTest, BehavesAsAPlainValue)
{
    // Default construction gives code None, which converts to false and compares equal to
    // Error::None.
    Error result;
    EXPECT_FALSE(result);
    EXPECT_EQ(result, Error::None);

    // Code 21 has no enumerator in this test, yet its text still comes from the same table. The
    // copy keeps both code and text.
    result = Error(21);
    const Error copy = result;
    EXPECT_TRUE(copy);
    EXPECT_EQ(copy.code(), 21);
    EXPECT_STREQ(copy.what(), "DOWNLOAD_NOT_REQUIRED");

    // The connection throws it by value; the text outlives the object.
    const char* text = nullptr;
    try
    {
        throw Error(Error::ReceiveTimeout);
    }
    catch (const Error& caught)
    {
        // The pointer is kept past the end of the catch block, where the exception object is
        // destroyed, and it is read only after that.
        text = caught.what();
    }
    EXPECT_STREQ(text, "Receive timeout");
}
