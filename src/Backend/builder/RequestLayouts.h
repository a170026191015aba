/*
 * Declares, as constexpr tables, the wire layout of each binary request and record list, and the
 * member lists of the two XML requests. kRequests then binds every request code to one of these,
 * and shapeOf searches it by exact code. Each RequestField names a member, its kind and width, and
 * how RequestEncoder converts it. The encoder writes a layout's fields in table order at fixed
 * widths, so a layout's size is the byte count of its payload or record. Several codes share one
 * layout, and the static_asserts at the end pin every layout's total width at compile time.
 */
#pragma once

#include "RequestField.h"

#include <string>

// The payload layout of every binary request, in wire order. Fields marked early are read and
// converted before anything of their object is written, which decides the member that an error
// names when several are bad.
namespace Backend::RequestLayouts
{

using namespace Request;

// One field per line, as the layouts are read.
// clang-format off

// Device set-up.

constexpr RequestField kR0005[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    number("samParamVer", 1),
    number("lsamKeySetVer", 1),
    text("frmwareVer", 14),
    text("farePolicyVer", 14),
    text("nlVer", 14),
    text("langCd", 2),
    text("crrncyCd", 4),
    text("dcmlPointCd", 2),
    text("dateFormCd", 2),
    text("frstDeviceInstlYn", 1),
    zero(2),
    zero(4),
};

// "R3005" and "R3010".
constexpr RequestField kConfirmSetUp[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    hex("procsngResult", 2),
    zero(3),
};

// "R0010" and "R0100".
constexpr RequestField kDeviceQuery[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    zero(1),
};

// Operator login and file download.

constexpr RequestField kR0040[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    text("operatorId", 10),
    cipher("pwd"),
    secretHex("pwd", 8),
    hex("operatorCardNum", 8),
    zero(3),
};

// All fields are plain. "lastRcvNum" goes as 10 bytes of text, not as an integer, and the total is
// 10 + 8 + 5 + 1 + 1 + 14 + 10 + 2 = 51.
constexpr RequestField kR0016[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    text("fileLnkItemId", 5),
    text("verClassCd", 1),
    text("newReqYn", 1),
    text("lastRcvVer", 14),
    text("lastRcvNum", 10),
    zero(2),
};

// Shift closing ("R0036", also sent as "R0035").

constexpr RequestField kR0036[] = {
    text("servAcctId", 10),
    hex("samIssuerId", 1),
    hex("samKeySetVer", 1),
    hex("samAlgorId", 1),
    hex("samId", 8),
    number("samTrnsctnSeq", 4),
    number("lsamRemPurBal", 4),
    number("lsamUpPurBal", 4),
    number("lsamRemPassCnt", 4),
    number("lsamUpPassCnt", 4),
    number("lsamRemPassDay", 4),
    number("lsamUpPassDay", 4),
    number("lsamRemPassMin", 4),
    number("lsamUpPassMin", 4),
    hex("thresLoadSubType", 1),
    hex("sign1", 4),
    hex("samCreatRandomNum", 8),
    text("closingDate", 14),
    number("purseReloadCnt", 4),
    number("purseReloadAmt", 4),
    number("purseCancelCnt", 4),
    number("purseCancelAmt", 4),
    number("purseRefundCnt", 4),
    number("purseRefundAmt", 4),
    number("countPassReloadCnt", 4),
    number("countPassReloadTripCnt", 4),
    number("periodPassReloadCnt", 4),
    number("periodPassReloadDay", 4),
    number("timePassReloadCnt", 4),
    number("timePassReloadMin", 4),
    number("countPassReloadCancelCnt", 4),
    number("countPassReloadCancelTripCnt", 4),
    number("periodPassReloadCancelCnt", 4),
    number("periodPassReloadCancelDay", 4),
    number("timePassReloadCancelCnt", 4),
    number("timePassReloadCancelMin", 4),
    number("purseUseCnt", 4),
    number("purseUseAmt", 4),
    number("benefitReloadCnt", 4),
    number("benefitReloadAmt", 4),
    number("cardSaleCnt", 4),
    number("cardSaleAmt", 4),
    number("purseReloadFailCnt", 4),
    number("purseReloadFailAmt", 4),
    number("countPassReloadFailCnt", 4),
    number("countPassReloadFailTrip", 4),
    number("periodPassReloadFailCnt", 4),
    number("periodPassReloadFailDay", 4),
    number("timePassReloadFailCnt", 4),
    number("timePassReloadFailMinute", 4),
    number("freeReloadCnt", 4),
    number("freeReloadAmt", 4),
    number("cashRefundCnt", 4),
    number("cashRefundAmt", 4),
    number("purseReloadUnCnt", 4),
    number("purseReloadUnAmt", 4),
    number("passReloadUnCnt", 4),
    number("passReloadUnAmt", 4),
    text("purseLastTrnsctnDate", 14),
    text("passLastTrnsctnDate", 14),
    number("befLsamReloadTrnsctnSeq", 4),
    text("befLsamRelostRslt", 1),
    text("befReqDate", 14),
    number("befLsamReloadAmt", 4),
    number("befLsamReloadCnt", 4),
    number("befLsamReloadDayCnt", 4),
    number("befLsamReloadMin", 4),
    text("deviceRomVer", 6),
    text("trnsctnClosingClassCd", 1),
    text("shiftStartTime", 14),
    text("shiftEndTime", 14),
    text("operatorId", 10),
    number("shiftTotReloadAmt", 4),
    text("reAdmiFlag", 1),
    hex("operBaseAmt", 4),
    number("passReloadCashCnt", 4),
    number("passReloadCashAmt", 4),
    number("purseReloadCashCnt", 4),
    number("purseReloadCashAmt", 4),
    zero(4),
    zero(3),
    number("internetReloadCnt", 4),
    number("internetReloadAmt", 4),
    number("changeCnt", 4),
    number("changeAmt", 4),
    number("passReloadCnt", 4),
    number("passReloadAmt", 4),
    number("passReloadCreditCnt", 4),
    number("passReloadCreditAmt", 4),
    number("purseReloadCreditCnt", 4),
    number("purseReloadCreditAmt", 4),
    number("passCancelCreditCnt", 4),
    number("passCancelCreditAmt", 4),
    number("purseCancelCreditCnt", 4),
    number("purseCancelCreditAmt", 4),
    number("passCancelCnt", 4),
    number("passCancelAmt", 4),
    number("cardSaleCashCnt", 4),
    number("cardSaleCashAmt", 4),
    zero(4),
};

// Has no zero fill: the ten fields alone add up to the asserted 58 bytes, ending with the two-byte
// processing result.
constexpr RequestField kR3036[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    number("samTrnsctnSeq", 4),
    number("lsamRemPurBal", 4),
    number("lsamRemPassCnt", 4),
    number("lsamRemPassDay", 4),
    number("lsamRemPassMin", 4),
    hex("sign3", 4),
    text("reloadDate", 14),
    hex("procsngResult", 2),
};

// Version report: each set of operating data has its version and its adoption date.

constexpr RequestField kR0120[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    number("samParamVer", 1),
    number("lsamKeySetVer", 1),
    text("currentFrmwareVer", 14),
    text("currentFrmwareAdptDate", 14),
    text("currentCalendarVer", 14),
    text("currentCalendarAdptDate", 14),
    text("currentFarePolicyVer", 14),
    text("currentFarePolicyAdptDate", 14),
    text("operInforVer", 14),
    text("operInforAdptDate", 14),
    text("nlVer", 14),
    text("nlAdptDate", 14),
    text("variableNlVer", 14),
    text("variableNlAdptDate", 14),
    text("transitModeVer", 14),
    text("transitModeAdptDate", 14),
    text("timePeriodVer", 14),
    text("timePeriodAdptDate", 14),
    text("stageSetVer", 14),
    text("stageSetAdptDate", 14),
    text("daylightSavingVer", 14),
    text("daylightSavingAdptDate", 14),
    text("fareTableVer", 14),
    text("fareTableAdptDate", 14),
    text("discountVer", 14),
    text("discountAdptDate", 14),
    text("metroLineVer", 14),
    text("metroLineAdptDate", 14),
    text("metroStationVer", 14),
    text("metroStationAdptDate", 14),
    text("suburbanLineVer", 14),
    text("suburbanLineAdptDate", 14),
    text("suburbanStationVer", 14),
    text("suburbanStationAdptDate", 14),
    text("busLineVer", 14),
    text("busLineAdptDate", 14),
    text("busRouteVer", 14),
    text("busRouteAdptDate", 14),
    text("busRouteStopVer", 14),
    text("busRouteStopAdptDate", 14),
    text("busVehicleVer", 14),
    text("busVehicleAdptDate", 14),
    text("tramLineVer", 14),
    text("tramLineAdptDate", 14),
    text("tramRouteVer", 14),
    text("tramRouteAdptDate", 14),
    text("tramRouteStopVer", 14),
    text("tramRouteStopAdptDate", 14),
    text("tramVehicleVer", 14),
    text("tramVehicleAdptDate", 14),
    text("userProfileVer", 14),
    text("userProfileAdptDate", 14),
    text("stationValidVer", 14),
    text("stationValidAdptDate", 14),
    text("multiLangVer", 14),
    text("multiLangAdptDate", 14),
    text("romVerNm", 6),
    text("kernelVerNm", 4),
    text("ramDiskVerNm", 4),
    number("memorySpace1", 4),
    number("memorySpace2", 4),
    text("deviceHwId", 15),
    text("encryptedData", 32),
    zero(2),
    zero(4),
};

// SAM authentication: "R0140" and "R0142" share a layout.

constexpr RequestField kSamAuth[] = {
    text("servAcctId", 10),
    hex("samIssuerId", 1),
    hex("samKeySetVer", 1),
    hex("samAlgorId", 1),
    hex("samType", 1),
    hex("samId", 8),
    hex("sign1", 4),
    number("samTrnsctnSeq", 4),
    hex("samCreatRandomNum", 8),
    zero(1),
};

// Differs from kSamAuth in three ways: it adds "samKeySetType", drops the trailing zero byte and
// moves "sign1" after the random number. It is still 39 bytes, and only table order sets a field's
// wire position, so tables that look alike are not interchangeable.
constexpr RequestField kR0141[] = {
    text("servAcctId", 10),
    hex("samIssuerId", 1),
    hex("samKeySetVer", 1),
    hex("samAlgorId", 1),
    hex("samKeySetType", 1),
    hex("samType", 1),
    hex("samId", 8),
    number("samTrnsctnSeq", 4),
    hex("samCreatRandomNum", 8),
    hex("sign1", 4),
};

// The same fields as kR0141, but with "sign1" before the sequence number as in kSamAuth; still 39
// bytes.
constexpr RequestField kR0143[] = {
    text("servAcctId", 10),
    hex("samIssuerId", 1),
    hex("samKeySetVer", 1),
    hex("samAlgorId", 1),
    hex("samKeySetType", 1),
    hex("samType", 1),
    hex("samId", 8),
    hex("sign1", 4),
    number("samTrnsctnSeq", 4),
    hex("samCreatRandomNum", 8),
};

// kSamAuth with a one-byte "samLifeCycle" after the SAM id, hence 40 bytes instead of 39.
constexpr RequestField kR0153[] = {
    text("servAcctId", 10),
    hex("samIssuerId", 1),
    hex("samKeySetVer", 1),
    hex("samAlgorId", 1),
    hex("samType", 1),
    hex("samId", 8),
    hex("samLifeCycle", 1),
    hex("sign1", 4),
    number("samTrnsctnSeq", 4),
    hex("samCreatRandomNum", 8),
    zero(1),
};

// The R3140 to R3153 tables all carry "servAcctId", "samId", "sign3" and "procsngResult" and
// differ in the bytes around them. This one ends with three zero bytes, 27 in all.
constexpr RequestField kR3140[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    hex("sign3", 4),
    hex("procsngResult", 2),
    zero(3),
};

// Identical to kR3140 but one zero byte shorter: 26 bytes.
constexpr RequestField kR3141[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    hex("sign3", 4),
    hex("procsngResult", 2),
    zero(2),
};

// Adds the one-byte "cardIssuerId" before "sign3": 10 + 8 + 1 + 4 + 2 + 3 = 28.
constexpr RequestField kR3142[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    hex("cardIssuerId", 1),
    hex("sign3", 4),
    hex("procsngResult", 2),
    zero(3),
};

// Adds "issuerKeySetVer" after the issuer id and trims the zero fill to two bytes, so it stays at
// 28.
constexpr RequestField kR3143[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    hex("cardIssuerId", 1),
    hex("issuerKeySetVer", 1),
    hex("sign3", 4),
    hex("procsngResult", 2),
    zero(2),
};

// Carries "samLifeCycle", as kR0153 does, where kR3142 has the issuer id; 28 bytes.
constexpr RequestField kR3153[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    hex("samLifeCycle", 1),
    hex("sign3", 4),
    hex("procsngResult", 2),
    zero(3),
};

// Internet reload, change voucher, subsidy reload and personal profile.

constexpr RequestField kR0331[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    text("internetReloadNum", 18),
    cipher("internetReloadPasswd"),
    hex("cardNum", 8),
    number("reloadablePassCnt", 4),
    text("internetReloadSrcCd", 2),
    number("cardBal", 4),
    zero(1),
};

// The 8-byte cipher of "internetReloadPasswd" is a sensitive field, so its bytes are recorded as a
// sensitive range of the message. No plain copy of the password is written here, unlike kR0040's
// "pwd".
constexpr RequestField kR3331[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    text("internetReloadNum", 18),
    cipher("internetReloadPasswd"),
    hex("cardNum", 8),
    hex("procsngResult", 2),
    zero(1),
};

// The change number and its cipher are early. With "servAcctId" and "changeNum" both missing, the
// error names "changeNum". The number is padded in front to 20 bytes.
constexpr RequestField kR0508[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    early(changeNumber("changeNum")),
    early(cipher("changePasswd")),
    zero(3),
};

// The same early pair as kR0508, then the 4-byte "changeAmt" integer and the result: 10 + 8 + 20 +
// 8 + 4 + 2 + 5 = 57.
constexpr RequestField kR3508[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    early(changeNumber("changeNum")),
    early(cipher("changePasswd")),
    number("changeAmt", 4),
    hex("procsngResult", 2),
    zero(5),
};

// Plain fields only: 10 + 8 + 8 + 4 + 4 + 1 = 35.
constexpr RequestField kR0515[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    hex("cardNum", 8),
    number("reloadablePassCnt", 4),
    number("cardBal", 4),
    zero(1),
};

// "R3515" and "R3517".
constexpr RequestField kConfirmSubsidy[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    text("subsidyReloadNum", 18),
    hex("cardNum", 8),
    hex("procsngResult", 2),
    zero(1),
};

// The SAM and key ids are one-byte integer fields here, while the SAM authentication layouts send
// the same names as hex. The identity block is not required: without supplied hashes the encoder
// hashes what "amka" and "pin" hold, and makes no empty-hash check. The three identity fields are
// early and share one computation; 27 + 8 + 4 + 4 + 176 + 9 = 228.
constexpr RequestField kR0517[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    number("samIssuerId", 1),
    number("samKeySetVer", 1),
    number("samAlgorId", 1),
    number("samType", 1),
    number("cardIssuerId", 1),
    number("encFlag", 1),
    number("encKeySetVer", 1),
    number("dataEncKeyId", 1),
    number("bcc", 1),
    hex("cardNum", 8),
    number("reloadablePassCnt", 4),
    number("cardBal", 4),
    early(identity("encAmka", Kind::Hex, 16)),
    early(identity("hashedAmka", Kind::Text, 80)),
    early(identity("hashedAmkaPin", Kind::Text, 80)),
    zero(9),
};

// Every converted field and the identity block are early. With "servAcctId" and "issuedStatus"
// both missing, the error names "issuedStatus". Here the identity is required, so an empty
// supplied hash throws; "issuedStatus" 7 is written as "07".
constexpr RequestField kR0519[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    number("samIssuerId", 1),
    number("samKeySetVer", 1),
    number("samAlgorId", 1),
    number("samType", 1),
    number("cardIssuerId", 1),
    number("encFlag", 1),
    number("encKeySetVer", 1),
    number("dataEncKeyId", 1),
    number("bcc", 1),
    hex("cardNum", 8),
    early(decimal("issuedStatus", 2, 2)),
    early(noDashes("profileStartDate", 8)),
    early(noDashes("profileExpireDate", 8)),
    early(decimal("discountProfileDetailCodeMetro", 3, 3)),
    early(noDashes("metroDcDetailProfileExpireDate", 8)),
    early(decimal("discountProfileDetailCodeRail", 3, 3)),
    early(noDashes("railDcDetailProfileExpireDate", 8)),
    early(decimal("cardSaleStatus", 1, 1)),
    early(noDashes("profileBirthDate", 8)),
    early(requiredIdentity("encAmka", Kind::Hex, 16)),
    early(requiredIdentity("hashedAmka", Kind::Text, 80)),
    early(requiredIdentity("hashedAmkaPin", Kind::Text, 80)),
    zero(2),
};

// Only the expiry date and the identity block are early, so they are read before "servAcctId",
// "profileExtNum" and "cardNum" even though those come first on the wire.
constexpr RequestField kR3519[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    text("profileExtNum", 16),
    early(noDashes("profileExpireDate", 8)),
    hex("cardNum", 8),
    early(identity("encAmka", Kind::Hex, 16)),
    early(identity("hashedAmka", Kind::Text, 80)),
    early(identity("hashedAmkaPin", Kind::Text, 80)),
    hex("procsngResult", 2),
    zero(2),
    zero(1),
};

// Record lists: a header from the request, then one record per element of its "data".

constexpr RequestField kR0038Header[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    zero(1),
    marker("H"),
    text("transmDate", 14),
    text("trnsctnClosingClassCd", 1),
    text("closingDate", 14),
    text("shiftStartTime", 14),
    text("shiftEndTime", 14),
    text("operatorId", 10),
    recordCount(),
};

// Each element of "data" gives one 20-byte record starting with "D". With 5 elements the payload
// is 91 + 5 × 20 = 191 bytes, and the header's count is 5.
constexpr RequestField kR0038Record[] = {
    marker("D"),
    text("cashDeliveryTypeCd", 1),
    number("cashQty", 4),
    number("cashValue", 2),
    text("cashTypeCd", 1),
    text("physUnitNm", 10),
    zero(1),
};

// "R0110" and "R0112".
constexpr RequestField kDeviceReportHeader[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    zero(2),
    marker("H"),
    text("transmDate", 14),
    recordCount(),
};

// 24 bytes per element: 1 + 4 + 4 + 14 + 1.
constexpr RequestField kR0110Record[] = {
    marker("D"),
    number("transmSeq", 4),
    text("eventCd", 4),
    text("eventOccurDate", 14),
    text("startEndTypeCd", 1),
};

// 45 bytes per element; "operatorId" and "deviceId" are read from each element, not from the
// request.
constexpr RequestField kR0112Record[] = {
    marker("D"),
    text("deviceId", 9),
    text("unitTypeCd", 1),
    number("cashQty", 4),
    number("cashValue", 2),
    text("cashTypeCd", 1),
    text("physUnitNm", 10),
    text("statTypeCd", 1),
    text("operatorId", 10),
    text("differYn", 1),
    zero(4),
    zero(1),
};

// "R0321" and "R0323"; "R0322" has its HSM flag where these have a zero byte.
constexpr RequestField kSalesHeader[] = {
    text("regionId", 3),
    text("agencyId", 3),
    text("stationId", 5),
    zero(2),
    text("vehicleId", 7),
    text("servAcctId", 10),
    hex("samId", 8),
    zero(1),
    marker("H"),
    text("fileName", 8),
    text("sndCondClass", 3),
    recordCount(),
    number("totalAmt", 4),
};

// kSalesHeader with the one-byte "hsmConnectErrFlag" at offset 38 (3 + 3 + 5 + 2 + 7 + 10 + 8),
// where kSalesHeader writes a zero byte.
constexpr RequestField kR0322Header[] = {
    text("regionId", 3),
    text("agencyId", 3),
    text("stationId", 5),
    zero(2),
    text("vehicleId", 7),
    text("servAcctId", 10),
    hex("samId", 8),
    hex("hsmConnectErrFlag", 1),
    marker("H"),
    text("fileName", 8),
    text("sndCondClass", 3),
    recordCount(),
    number("totalAmt", 4),
};

// 96 bytes per element, the last ten of them zero fill in runs of 3, 4 and 3.
constexpr RequestField kR0321Record[] = {
    marker("D"),
    number("transmSeq", 4),
    text("trnsctnDate", 14),
    text("issuerId", 7),
    hex("cardNum", 8),
    text("profileCd", 3),
    text("prodId", 3),
    number("saleTrnsctnSeq", 4),
    number("unitprice", 4),
    text("paymentType", 2),
    text("fareMediaType", 3),
    text("creditApprovalInfo", 16),
    text("creditApprovalDate", 14),
    text("staffCardType", 2),
    hex("cardIssueType", 1),
    zero(3),
    zero(4),
    zero(3),
};

// "trnsctnType" is written as two lower-case hex digits, so 26 becomes "1a". Every other field is
// plain; 240 bytes per element.
constexpr RequestField kR0322Record[] = {
    marker("D"),
    number("transmSeq", 4),
    text("trnsctnDate", 14),
    text("issuerId", 7),
    hex("samAlgorId", 1),
    hex("cardIssuerId", 1),
    hex("issuerKeySetVer", 1),
    hex("lsamId", 8),
    number("samTrnsctnSeq", 4),
    hex("cardNum", 8),
    number("cardTrnsctnSeq", 4),
    hexDigits("trnsctnType"),
    number("reloadBefBal", 4),
    number("cardTrnsctnAmt", 4),
    number("reloadAftBal", 4),
    number("reloadAftLsamBal", 4),
    hex("reloadFeeAmt", 4),
    hex("signInd", 4),
    text("hsmAuthFlag", 1),
    number("reloadBefLsamBal", 4),
    hex("cardTypeCd", 1),
    text("profileCd", 3),
    text("reloadFeeRate", 4),
    text("paymentType", 2),
    number("cardDepositAmt", 4),
    number("penaltyAmt", 4),
    text("fareMediaType", 3),
    text("reSndFlag", 1),
    hex("psamId", 8),
    hex("psamTrnsctnSeq", 4),
    hex("ngtbalTrnsctnType", 1),
    hex("ngtbalInitCardTrnsctnSeq", 4),
    hex("negativeBal", 4),
    hex("ngtbalTrnsctnAftAmt", 4),
    hex("ngtbalOccurDate", 7),
    hex("ngtbalOccurDeviceId", 4),
    hex("ngtbalOccurCardTrnsctnSeq", 4),
    hex("refundNum", 4),
    text("ngtbalInitResult", 1),
    hex("ticketValueLog", 16),
    text("creditApprovalInfo", 16),
    text("creditApprovalDate", 14),
    text("internetReloadNum", 18),
    text("subsidyReloadNum", 18),
    text("staffCardType", 2),
    zero(1),
    zero(4),
};

// Like kR0322Record, it writes "trnsctnType" through hexDigits, and every other field is plain;
// 272 bytes per element.
constexpr RequestField kR0323Record[] = {
    marker("D"),
    number("transmSeq", 4),
    text("trnsctnDate", 14),
    text("issuerId", 7),
    hex("samAlgorId", 1),
    hex("cardIssuerId", 1),
    hex("issuerKeySetVer", 1),
    hex("lsamId", 8),
    number("samTrnsctnSeq", 4),
    hex("cardNum", 8),
    number("cardTrnsctnSeq", 4),
    hexDigits("trnsctnType"),
    number("prodFeeAmt", 4),
    number("prodAllowCnt", 4),
    number("lsamPostAmt", 4),
    hex("signInd", 4),
    text("hsmAuthFlag", 1),
    number("lsamPreAmt", 4),
    text("profileCd", 3),
    text("regionId", 3),
    text("agencyId", 3),
    text("prodGroupId", 3),
    text("prodDetailId", 3),
    hex("passBlockNum", 1),
    hex("passIssueLog", 16),
    text("passType", 1),
    hex("passStartDateType", 1),
    hex("passStartStat", 1),
    hex("passTimeUnit", 1),
    text("discntProfileGroupCd", 3),
    text("discntProfileCd", 3),
    text("discntCd", 2),
    text("discntRate", 3),
    text("saleUnit", 1),
    text("saleUnitSeq", 1),
    text("beginStationId", 5),
    text("endStationId", 5),
    text("passZoneType", 1),
    hex("passAllowedZone", 2),
    hex("passFromZone", 2),
    hex("passToZone", 2),
    text("startDate", 14),
    text("expiryDate", 14),
    number("reloadFeeAmt", 4),
    text("reloadFeeRate", 4),
    text("paymentType", 2),
    number("realIncomeAmt", 4),
    number("cardDepositAmt", 4),
    number("penaltyAmt", 4),
    text("fareMediaType", 3),
    text("retryFlag", 1),
    text("creditApprovalInfo", 16),
    text("creditApprovalDate", 14),
    text("internetReloadNum", 18),
    text("subsidyReloadNum", 18),
    text("staffCardType", 2),
    number("numGroupPass", 1),
    zero(3),
    zero(4),
};

// "R0324" and "R0327".
constexpr RequestField kShortListHeader[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    marker("H"),
    recordCount(),
    zero(56),
};

// Ends with 97 zero bytes: 1 + 14 + 14 + 2 + 4 + 16 + 97 = 148.
constexpr RequestField kR0324Record[] = {
    marker("D"),
    text("creditTrnctnId", 14),
    text("trnsctnDate", 14),
    hexDigits("trnsctnType"),
    number("payAmt", 4),
    text("creditApprovalInfo", 16),
    zero(97),
};

// Each element gets its own required identity block, so an empty supplied hash throws for that
// element. Here "encAmka" is a text field, while the binary layouts send it as hex. All early
// fields are read before "trnsctnDate"; 318 bytes per element.
constexpr RequestField kR0327Record[] = {
    marker("D"),
    text("trnsctnDate", 14),
    text("profileExtNum", 16),
    hex("cardNum", 8),
    early(decimal("issuedStatus", 2, 2)),
    early(noDashes("profileStartDate", 8)),
    early(noDashes("profileExpireDate", 8)),
    early(decimal("discountProfileDetailCodeMetro", 3, 2)),
    early(noDashes("metroDcDetailProfileExpireDate", 8)),
    early(decimal("discountProfileDetailCodeRail", 3, 2)),
    early(noDashes("railDcDetailProfileExpireDate", 8)),
    early(decimal("cardSaleStatus", 1, 1)),
    early(noDashes("profileBirthDate", 8)),
    early(noDashes("prevProfileExpireDate", 8)),
    early(decimal("prevDiscountProfileDetailCodeMetro", 3, 2)),
    early(noDashes("prevMetroDcDetailProfileExpireDate", 8)),
    early(decimal("prevDiscountProfileDetailCodeRail", 3, 2)),
    early(noDashes("prevRailDcDetailProfileExpireDate", 8)),
    number("transactionSeq", 4),
    early(requiredIdentity("encAmka", Kind::Text, 16)),
    early(requiredIdentity("hashedAmka", Kind::Text, 80)),
    early(requiredIdentity("hashedAmkaPin", Kind::Text, 80)),
    text("procsngResult", 2),
    zero(18),
};

// 37 bytes: marker "H" right after the SAM id, then the date and the 4-byte count.
constexpr RequestField kR0507Header[] = {
    text("servAcctId", 10),
    hex("samId", 8),
    marker("H"),
    text("transmDate", 14),
    recordCount(),
};

// The change number and its cipher are early within each record. "prevFailChangeNum" is plain
// 20-byte text and gets none of the front padding that "changeNum" gets.
constexpr RequestField kR0507Record[] = {
    marker("D"),
    early(changeNumber("changeNum")),
    early(cipher("changePasswd")),
    hex("rrn", 8),
    number("samTrnsctnSeq", 4),
    hex("cardNum", 8),
    number("cardTrnsctnSeq", 4),
    text("trnsctnType", 2),
    text("trnsctnDate", 14),
    number("cardTrnsctnAmt", 4),
    number("inputAmt", 4),
    number("outputAmt", 4),
    number("changeAmt", 4),
    text("prevFailChangeNum", 20),
    text("prevFailTypeCode", 3),
    hex("creditApprovalDateHex", 7),
    zero(4),
};

// XML requests: the members copied from each element of "data" into one item, in copying order.

constexpr const char* kMM685Items[] = {
    "deviceId",
    "unitType",
    "qty",
    "value",
    "cashType",
    "namePu",
    "statusType",
    "operatorId",
    "differYn",
};

// Each item gets exactly these eight members; one missing or null in an element makes the encoder
// throw.
constexpr const char* kMM604Items[] = {
    "lordPoint",
    "savePoint",
    "stationId",
    "deviceId",
    "deviceClassCd",
    "occurrenceDate",
    "eventCd",
    "eventStatus",
};

// clang-format on

constexpr RequestShape binary(const char* code, RequestLayout layout)
{
    // Leaves the record layout empty and the item list null.
    return {code, RequestShape::Binary, layout, {}};
}

// The header and record both come from the tables; the item list stays null.
constexpr RequestShape list(const char* code, RequestLayout header, RequestLayout record)
{
    return {code, RequestShape::List, header, record};
}

// N comes from the array, so itemCount always matches the table: 8 for kMM604Items, 9 for
// kMM685Items.
template <std::size_t N>
constexpr RequestShape xml(const char* code, const char* const (&items)[N])
{
    return {code, RequestShape::Xml, {}, {}, items, N};
}

// The layouts of every request code, in the order of the builder's table.
constexpr RequestShape kRequests[] = {
    binary("R0005", kR0005),
    binary("R3005", kConfirmSetUp),
    binary("R0010", kDeviceQuery),
    binary("R3010", kConfirmSetUp),
    binary("R0016", kR0016),
    // The same closing report as "R0036", for the other operator's endpoint.
    binary("R0035", kR0036),
    binary("R0036", kR0036),
    binary("R3036", kR3036),
    list("R0038", kR0038Header, kR0038Record),
    binary("R0040", kR0040),
    binary("R0100", kDeviceQuery),
    list("R0110", kDeviceReportHeader, kR0110Record),
    list("R0112", kDeviceReportHeader, kR0112Record),
    binary("R0120", kR0120),
    binary("R0140", kSamAuth),
    binary("R3140", kR3140),
    binary("R0141", kR0141),
    binary("R3141", kR3141),
    binary("R0142", kSamAuth),
    binary("R3142", kR3142),
    binary("R0143", kR0143),
    binary("R3143", kR3143),
    binary("R0153", kR0153),
    binary("R3153", kR3153),
    list("R0321", kSalesHeader, kR0321Record),
    list("R0322", kR0322Header, kR0322Record),
    list("R0323", kSalesHeader, kR0323Record),
    list("R0324", kShortListHeader, kR0324Record),
    list("R0327", kShortListHeader, kR0327Record),
    binary("R0331", kR0331),
    binary("R3331", kR3331),
    list("R0507", kR0507Header, kR0507Record),
    binary("R0508", kR0508),
    binary("R3508", kR3508),
    binary("R0515", kR0515),
    binary("R3515", kConfirmSubsidy),
    binary("R0517", kR0517),
    binary("R3517", kConfirmSubsidy),
    binary("R0519", kR0519),
    binary("R3519", kR3519),
    xml("MM604", kMM604Items),
    xml("MM685", kMM685Items),
};

// The layouts of a request code, or nullptr for a code without them.
inline const RequestShape* shapeOf(const std::string& code)
{
    // A linear scan with exact, case-sensitive comparison. The 42 codes in kRequests are distinct,
    // so the first match is the only one.
    for (const RequestShape& shape : kRequests)
    {
        if (code == shape.code)
            return &shape;
    }
    // An unknown code, including a lower-case spelling of a known one, gives nullptr.
    return nullptr;
}

// The sizes the back office expects; a wrong width in a table shows here first.
static_assert(RequestLayout(kR0005).size() == 79);
// 10 + 8 + 2 + 3; one assert covers both "R3005" and "R3010".
static_assert(RequestLayout(kConfirmSetUp).size() == 23);
// 10 + 8 + 1; one assert covers both "R0010" and "R0100".
static_assert(RequestLayout(kDeviceQuery).size() == 19);
// The "pwd" member counts twice: 8 bytes of cipher and 8 bytes of hex.
static_assert(RequestLayout(kR0040).size() == 55);
static_assert(RequestLayout(kR0016).size() == 51);
// One assert covers both "R0035" and "R0036", which share this layout.
static_assert(RequestLayout(kR0036).size() == 460);
static_assert(RequestLayout(kR3036).size() == 58);
static_assert(RequestLayout(kR0120).size() == 851);
// One assert covers both "R0140" and "R0142".
static_assert(RequestLayout(kSamAuth).size() == 39);
static_assert(RequestLayout(kR0141).size() == 39);
static_assert(RequestLayout(kR0143).size() == 39);
static_assert(RequestLayout(kR0153).size() == 40);
static_assert(RequestLayout(kR3140).size() == 27);
static_assert(RequestLayout(kR3141).size() == 26);
static_assert(RequestLayout(kR3142).size() == 28);
static_assert(RequestLayout(kR3143).size() == 28);
static_assert(RequestLayout(kR3153).size() == 28);
static_assert(RequestLayout(kR0331).size() == 63);
static_assert(RequestLayout(kR3331).size() == 55);
// 10 + 8 + 20 + 8 + 3: the change number counts its 20 bytes and the cipher its 8.
static_assert(RequestLayout(kR0508).size() == 49);
static_assert(RequestLayout(kR3508).size() == 57);
static_assert(RequestLayout(kR0515).size() == 35);
// One assert covers both "R3515" and "R3517": 10 + 8 + 18 + 8 + 2 + 1.
static_assert(RequestLayout(kConfirmSubsidy).size() == 47);
static_assert(RequestLayout(kR0517).size() == 228);
// The identity block alone is 16 + 80 + 80 = 176 of the 262 bytes.
static_assert(RequestLayout(kR0519).size() == 262);
static_assert(RequestLayout(kR3519).size() == 231);
// A header counts once per list, while a record's size is multiplied by the element count in the
// encoder's payload limit check.
static_assert(RequestLayout(kR0038Header).size() == 91);
static_assert(RequestLayout(kR0038Record).size() == 20);
static_assert(RequestLayout(kDeviceReportHeader).size() == 39);
static_assert(RequestLayout(kR0110Record).size() == 24);
static_assert(RequestLayout(kR0112Record).size() == 45);
static_assert(RequestLayout(kSalesHeader).size() == 59);
// Both sales headers are 59 bytes, the HSM flag taking the zero byte's place.
static_assert(RequestLayout(kR0322Header).size() == 59);
static_assert(RequestLayout(kR0321Record).size() == 96);
static_assert(RequestLayout(kR0322Record).size() == 240);
static_assert(RequestLayout(kR0323Record).size() == 272);
// 10 + 8 + 1 + 4 + 56; one assert covers the headers of both "R0324" and "R0327".
static_assert(RequestLayout(kShortListHeader).size() == 79);
static_assert(RequestLayout(kR0324Record).size() == 148);
static_assert(RequestLayout(kR0327Record).size() == 318);
static_assert(RequestLayout(kR0507Header).size() == 37);
// 119 bytes per element, of which the change number and its cipher take 28.
static_assert(RequestLayout(kR0507Record).size() == 119);

} // namespace Backend::RequestLayouts
