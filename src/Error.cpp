/*
 * Maps an Error's numeric code to its display text through one constant table. The table is kept
 * in strictly ascending code order, which is checked when compiling, so that toString can find a
 * code by binary search. A code the table lacks yields "<unknown>".
 */
#include "Error.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace
{

struct CodeText
{
    int32_t code;
    const char* text;
};

// Keep entries in strictly ascending code order. The static_assert below stops the build
// otherwise, so the Error constants listed last must compare above 99 and in the order shown.
constexpr CodeText kCodeTexts[] = {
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
    {Error::RequestNotSupported, "Request not supported"},
    {Error::ConnectionRefused, "Connection refused"},
    {Error::ConnectionBroken, "Connection broken"},
    {Error::TransmitFailed, "Transmit failed"},
    {Error::MalformedRequest, "Malformed request"},
    {Error::MalformedResponse, "Malformed response"},
    {Error::ReceiveTimeout, "Receive timeout"},
};

// The table is sorted by code, so a code is found by binary search.
constexpr bool isSortedByCode()
{
    for (size_t i = 1; i < std::size(kCodeTexts); ++i)
    {
        // Using >= rather than > rejects a repeated code as well as a misplaced one. For example,
        // two entries with code 12 fail the check.
        if (kCodeTexts[i - 1].code >= kCodeTexts[i].code)
            return false;
    }
    return true;
}
static_assert(isSortedByCode(), "kCodeTexts must be sorted by code, each code once");

} // namespace

const char* Error::toString() const
{
    const CodeText* end = std::end(kCodeTexts);
    // lower_bound returns the first entry whose code is not less than m_code. For m_code 10, which
    // the table skips, it lands on the entry for 11.
    const CodeText* found =
        std::lower_bound(std::begin(kCodeTexts), end, m_code,
                         [](const CodeText& entry, int32_t code) { return entry.code < code; });
    // Both a gap and a miss give "<unknown>". In the gap case, m_code 10 finds code 11, and 11 !=
    // 10. A code above every entry leaves found at end.
    return found == end || found->code != m_code ? "<unknown>" : found->text;
}
