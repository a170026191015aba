/*
 * Holds request JSON and expected payloads that are too long, or used by too many vectors, to sit
 * inline in the vector table. It also holds macros for the cipher and hash pieces that payload
 * literals splice in by concatenation. Each request pairs with a payload here or with vectors in
 * MessageBuilderVectorsTest.cpp, so any change to a request member must be matched in the expected
 * bytes. Everything is an inline constexpr pointer to a literal, so several test files can include
 * the header without duplicate definitions.
 */
#pragma once

// Complete requests shared by the builder's tests. The large layouts carry a distinct value in
// every field (texts "T" and a counter, hex fields the counter repeated, integers 0x010203
// followed by the counter), so a field out of place or of the wrong width shows in the payload.

// Cipher texts (key "12345678") and SHA-256 values computed with an independent tool, in the
// payload notation of PayloadNotation.h.
// The operator-password cipher of "123456", "1234567", the first block of "123456789",
// "987654" and "4321".
#define CIPHER_123456 "B80A17BDEC2DEE79"
// Seven digits are odd, so the clear field beside this cipher is 01234567 followed by four zero
// bytes.
#define CIPHER_1234567 "1959BA932A32BEB4"
// Sixteen hex digits make one eight-byte block. The nine-digit vector expects only this block,
// then the clear digits 0123456789 and three zero bytes.
#define CIPHER_123456789 "96D0028878D58C89"
// Used for internetReloadPasswd in R0331 and R3331, right after the 18-byte reload number.
#define CIPHER_987654 "D38C92AF9B0ADD4D"
// Used for changePasswd in R0508, R3508 and R0507; those layouts carry no clear copy of the
// password.
#define CIPHER_4321 "0885FBE81A28EB84"
// SHA-256 of the amka "12345678901", and of the amka followed by the pin "1234".
#define SHA_AMKA "'254AA248ACB47DD654CA3EA53F48C2C26D641D23D7E2E93A1EC56258DF7674C4'"
// Both hash macros are quoted, so their 64 hex digits enter the payload as ASCII text. The vectors
// follow each one with 00*16, which fills an 80-byte slot.
#define SHA_AMKA_PIN "'CBE127D494D7C145A66FC63CE28F3819DE1EEBE29C856F4964A0EA3F659F3AED'"

// crrncyCd "EUR" and dcmlPointCd "2" are space-filled to four and two bytes. samParamVer 2 and
// lsamKeySetVer 3 each become a single byte, 02 and 03.
inline constexpr const char* kR0005Request =
    R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "samParamVer": 2, "lsamKeySetVer": 3,
         "frmwareVer": "FW1", "farePolicyVer": "FP2", "nlVer": "NL3", "langCd": "EL", "crrncyCd": "EUR",
         "dcmlPointCd": "2", "dateFormCd": "DM", "frstDeviceInstlYn": "Y"})";

// Six-digit password: its cipher is followed by the clear digits 12 34 56 and five zero bytes.
// operatorCardNum goes in as eight raw bytes.
inline constexpr const char* kR0040Request =
    R"({"servAcctId": "ACCT1", "samId": "0102030405060708", "operatorId": "OP7", "pwd": "123456",
         "operatorCardNum": "1122334455667788"})";

// changeNum is shorter than its 20-byte field, and R0508 expects 15 zero bytes before 'CH123'
// rather than spaces after it.
inline constexpr const char* kR0508Request =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "changeNum": "CH123", "changePasswd": "4321"})";

// The nine one-byte numbers from samIssuerId to bcc appear in order as 01 through 09. R0517 hashes
// amka alone and then amka followed by pin, while encAmka is copied as sixteen raw bytes.
inline constexpr const char* kR0517Request =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "samIssuerId": 1, "samKeySetVer": 2, "samAlgorId": 3,
         "samType": 4, "cardIssuerId": 5, "encFlag": 6, "encKeySetVer": 7, "dataEncKeyId": 8, "bcc": 9,
         "cardNum": "1122334455667788", "reloadablePassCnt": 5, "cardBal": 1000, "amka": "12345678901",
         "pin": "1234", "encAmka": "00112233445566778899AABBCCDDEEFF"})";

// Covers several conversions. Dashed dates lose their dashes ("2024-01-31" gives '20240131').
// issuedStatus 3 gives '03', discount codes become three zero-filled digits (7 gives '007'), and
// cardSaleStatus true gives '1'. With no pin present, both hash slots hold the hash of amka alone.
inline constexpr const char* kR0519Request =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "samIssuerId": 1, "samKeySetVer": 2, "samAlgorId": 3,
         "samType": 4, "cardIssuerId": 5, "encFlag": 6, "encKeySetVer": 7, "dataEncKeyId": 8, "bcc": 9,
         "cardNum": "1122334455667788", "issuedStatus": 3, "profileStartDate": "2024-01-31",
         "profileExpireDate": "20291231", "discountProfileDetailCodeMetro": 7,
         "metroDcDetailProfileExpireDate": "2025-06-30", "discountProfileDetailCodeRail": 123,
         "railDcDetailProfileExpireDate": "2025-07-31", "cardSaleStatus": true,
         "profileBirthDate": "1990-05-17", "amka": "12345678901"})";

// hashedAmka and hashedAmkaPin are copied as given into 80-byte zero-filled fields, not hashed
// again. profileExpireDate loses its dashes, and profileExtNum is space-filled to 16 bytes.
inline constexpr const char* kR3519Request =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "profileExtNum": "PX01",
         "profileExpireDate": "2029-12-31", "cardNum": "1122334455667788", "hashedAmka": "HA",
         "hashedAmkaPin": "HP", "procsngResult": "9000"})";

// trnsctnType 10 is written as the lowercase hex text '0a', and payAmt 1500 as the four bytes
// 000005DC.
inline constexpr const char* kR0324Request = R"({"servAcctId": "SA1", "samId": "0102030405060708", "data": [
             {"creditTrnctnId": "CT0001", "trnsctnDate": "20240131120000", "trnsctnType": 10, "payAmt": 1500,
              "creditApprovalInfo": "APPROVED"}]})";

// Unlike R0519, the metro codes here become two digits and a space (7 gives '07 ', 1 gives '01 ',
// false gives '00 '). The time part of "2025-07-31 10:00:00" is dropped, cardSaleStatus 12 gives
// '1', and transactionSeq 42 gives 0000002A.
inline constexpr const char* kR0327Request = R"({"servAcctId": "SA1", "samId": "0102030405060708", "data": [
             {"trnsctnDate": "20240131120000", "profileExtNum": "PX01", "cardNum": "1122334455667788",
              "issuedStatus": 3, "profileStartDate": "2024-01-31", "profileExpireDate": "20291231",
              "discountProfileDetailCodeMetro": 7, "metroDcDetailProfileExpireDate": "2025-06-30",
              "discountProfileDetailCodeRail": 123, "railDcDetailProfileExpireDate": "2025-07-31 10:00:00",
              "cardSaleStatus": 12, "profileBirthDate": "1990-05-17", "prevProfileExpireDate": "2023-12-31",
              "prevDiscountProfileDetailCodeMetro": 1, "prevMetroDcDetailProfileExpireDate": "2023-06-30",
              "prevDiscountProfileDetailCodeRail": false, "prevRailDcDetailProfileExpireDate": "2023-07-31",
              "transactionSeq": 42, "amka": "12345678901", "pin": "1234", "procsngResult": "00"}]})";

// changeNum fills its 20-byte field from the front, so eight zero bytes precede 'CHANGE000012'.
// rrn and creditApprovalDateHex are raw hex bytes, and the numbers are four-byte big-endian
// (samTrnsctnSeq 11 gives 0000000B).
inline constexpr const char* kR0507Request =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "transmDate": "20240131120000", "data": [
             {"changeNum": "CHANGE000012", "changePasswd": "4321", "rrn": "A11A8242A972E442", "samTrnsctnSeq": 11,
              "cardNum": "1122334455667788", "cardTrnsctnSeq": 12, "trnsctnType": "R1",
              "trnsctnDate": "20240131120000", "cardTrnsctnAmt": 300, "inputAmt": 500, "outputAmt": 200,
              "changeAmt": 200, "prevFailChangeNum": "PREV00000012", "prevFailTypeCode": "F01",
              "creditApprovalDateHex": "20240131120000"}]})";

// Two records give the count 00000002. The second cashValue, 65537, does not fit its two-byte
// field and is expected as 0001, its low 16 bits.
inline constexpr const char* kR0038Request =
    R"({"servAcctId": "SA1", "samId": "0102030405060708", "transmDate": "20240131120000",
         "trnsctnClosingClassCd": "C", "closingDate": "20240131115959", "shiftStartTime": "20240131060000",
         "shiftEndTime": "20240131120000", "operatorId": "OP7", "data": [
             {"cashDeliveryTypeCd": "1", "cashQty": 3, "cashValue": 500, "cashTypeCd": "N", "physUnitNm": "BOX1"},
             {"cashDeliveryTypeCd": "2", "cashQty": 4, "cashValue": 65537, "cashTypeCd": "C",
              "physUnitNm": "HOPPER2"}]})";

// Member sets shared by several codes.

inline constexpr const char* kSamRequest = R"({
    "servAcctId": "SA1", "samIssuerId": "5", "samKeySetVer": "12", "samAlgorId": "13",
    "samKeySetType": "14", "samType": "15", "samId": "0102030405060708", "samLifeCycle": "16",
    "sign1": "A1A2A3A4", "samTrnsctnSeq": 16909060, "samCreatRandomNum": "B1B2B3B4B5B6B7B8"
})";

// Shared by R3140 through R3153. Only R3142 and R3143 take cardIssuerId, only R3143 takes
// issuerKeySetVer, and only R3153 takes samLifeCycle. Members a code does not use leave no gap in
// its payload.
inline constexpr const char* kSamConfirmRequest = R"({
    "servAcctId": "SA1", "samId": "0102030405060708", "cardIssuerId": "21", "issuerKeySetVer": "22",
    "samLifeCycle": "16", "sign3": "C1C2C3C4", "procsngResult": "9000"
})";

// The same payload is expected under R3515 and R3517; subsidyReloadNum is space-filled to 18
// bytes.
inline constexpr const char* kSubsidyConfirmRequest = R"({
    "servAcctId": "SA1", "samId": "0102030405060708", "subsidyReloadNum": "SR0001",
    "cardNum": "1122334455667788", "procsngResult": "9000"
})";

// Integers follow the counter scheme: 16909062 is 0x01020306 and appears as 01020306. operBaseAmt
// "4B4B4B4B" is copied as four raw bytes, and the closing and transaction dates fill 14-byte text
// fields.
inline constexpr const char* kR0036Request = R"({
    "servAcctId": "T01", "samIssuerId": "02", "samKeySetVer": "03", "samAlgorId": "04",
    "samId": "0505050505050505", "samTrnsctnSeq": 16909062, "lsamRemPurBal": 16909063,
    "lsamUpPurBal": 16909064, "lsamRemPassCnt": 16909065, "lsamUpPassCnt": 16909066,
    "lsamRemPassDay": 16909067, "lsamUpPassDay": 16909068, "lsamRemPassMin": 16909069,
    "lsamUpPassMin": 16909070, "thresLoadSubType": "0F", "sign1": "10101010",
    "samCreatRandomNum": "1111111111111111", "closingDate": "T0I", "purseReloadCnt": 16909075,
    "purseReloadAmt": 16909076, "purseCancelCnt": 16909077, "purseCancelAmt": 16909078,
    "purseRefundCnt": 16909079, "purseRefundAmt": 16909080, "countPassReloadCnt": 16909081,
    "countPassReloadTripCnt": 16909082, "periodPassReloadCnt": 16909083,
    "periodPassReloadDay": 16909084, "timePassReloadCnt": 16909085, "timePassReloadMin": 16909086,
    "countPassReloadCancelCnt": 16909087, "countPassReloadCancelTripCnt": 16909088,
    "periodPassReloadCancelCnt": 16909089, "periodPassReloadCancelDay": 16909090,
    "timePassReloadCancelCnt": 16909091, "timePassReloadCancelMin": 16909092, "purseUseCnt": 16909093,
    "purseUseAmt": 16909094, "benefitReloadCnt": 16909095, "benefitReloadAmt": 16909096,
    "cardSaleCnt": 16909097, "cardSaleAmt": 16909098, "purseReloadFailCnt": 16909099,
    "purseReloadFailAmt": 16909100, "countPassReloadFailCnt": 16909101,
    "countPassReloadFailTrip": 16909102, "periodPassReloadFailCnt": 16909103,
    "periodPassReloadFailDay": 16909104, "timePassReloadFailCnt": 16909105,
    "timePassReloadFailMinute": 16909106, "freeReloadCnt": 16909107, "freeReloadAmt": 16909108,
    "cashRefundCnt": 16909109, "cashRefundAmt": 16909110, "purseReloadUnCnt": 16909111,
    "purseReloadUnAmt": 16909112, "passReloadUnCnt": 16909113, "passReloadUnAmt": 16909114,
    "purseLastTrnsctnDate": "T1N", "passLastTrnsctnDate": "T1O", "befLsamReloadTrnsctnSeq": 16909117,
    "befLsamRelostRslt": "Q", "befReqDate": "T1R", "befLsamReloadAmt": 16909120,
    "befLsamReloadCnt": 16909121, "befLsamReloadDayCnt": 16909122, "befLsamReloadMin": 16909123,
    "deviceRomVer": "T1W", "trnsctnClosingClassCd": "X", "shiftStartTime": "T1Y",
    "shiftEndTime": "T1Z", "operatorId": "T20", "shiftTotReloadAmt": 16909129, "reAdmiFlag": "2",
    "operBaseAmt": "4B4B4B4B", "passReloadCashCnt": 16909132, "passReloadCashAmt": 16909133,
    "purseReloadCashCnt": 16909134, "purseReloadCashAmt": 16909135, "internetReloadCnt": 16909136,
    "internetReloadAmt": 16909137, "changeCnt": 16909138, "changeAmt": 16909139,
    "passReloadCnt": 16909140, "passReloadAmt": 16909141, "passReloadCreditCnt": 16909142,
    "passReloadCreditAmt": 16909143, "purseReloadCreditCnt": 16909144,
    "purseReloadCreditAmt": 16909145, "passCancelCreditCnt": 16909146, "passCancelCreditAmt": 16909147,
    "purseCancelCreditCnt": 16909148, "purseCancelCreditAmt": 16909149, "passCancelCnt": 16909150,
    "passCancelAmt": 16909151, "cardSaleCashCnt": 16909152, "cardSaleCashAmt": 16909153
})";
// Zero runs stand where the request supplies no member. R0035 expects this same payload.
inline constexpr const char* kR0036Payload =
    "'T01' 20*7 02 03 04 0505050505050505 01020306 01020307 01020308 01020309 0102030A 0102030B "
    "0102030C 0102030D 0102030E 0F 10101010 1111111111111111 'T0I' 20*11 01020313 01020314 01020315 "
    "01020316 01020317 01020318 01020319 0102031A 0102031B 0102031C 0102031D 0102031E 0102031F "
    "01020320 01020321 01020322 01020323 01020324 01020325 01020326 01020327 01020328 01020329 "
    "0102032A 0102032B 0102032C 0102032D 0102032E 0102032F 01020330 01020331 01020332 01020333 "
    "01020334 01020335 01020336 01020337 01020338 01020339 0102033A 'T1N' 20*11 'T1O' 20*11 0102033D "
    "'Q' 'T1R' 20*11 01020340 01020341 01020342 01020343 'T1W' 20*3 'X' 'T1Y' 20*11 'T1Z' 20*11 "
    "'T20' 20*7 01020349 '2' 4B4B4B4B 0102034C 0102034D 0102034E 0102034F 00*4 00*3 01020350 01020351 "
    "01020352 01020353 01020354 01020355 01020356 01020357 01020358 01020359 0102035A 0102035B "
    "0102035C 0102035D 0102035E 0102035F 01020360 01020361 00*4 ";

// reloadDate 'T09' fills a 14-byte text field, and procsngResult is two raw bytes.
inline constexpr const char* kR3036Request = R"({
    "servAcctId": "T01", "samId": "0202020202020202", "samTrnsctnSeq": 16909059,
    "lsamRemPurBal": 16909060, "lsamRemPassCnt": 16909061, "lsamRemPassDay": 16909062,
    "lsamRemPassMin": 16909063, "sign3": "08080808", "reloadDate": "T09", "procsngResult": "0A0A"
})";
// Ends with the two procsngResult bytes and no zero padding, unlike most layouts here.
inline constexpr const char* kR3036Payload =
    "'T01' 20*7 0202020202020202 01020303 01020304 01020305 01020306 01020307 08080808 'T09' 20*11 "
    "0A0A ";

// Each version and adoption-date text fills 14 bytes. romVerNm takes 6 bytes, kernelVerNm and
// ramDiskVerNm 4 each, deviceHwId 15 and encryptedData 32.
inline constexpr const char* kR0120Request = R"({
    "servAcctId": "T01", "samId": "0202020202020202", "samParamVer": 3, "lsamKeySetVer": 4,
    "currentFrmwareVer": "T05", "currentFrmwareAdptDate": "T06", "currentCalendarVer": "T07",
    "currentCalendarAdptDate": "T08", "currentFarePolicyVer": "T09",
    "currentFarePolicyAdptDate": "T0A", "operInforVer": "T0B", "operInforAdptDate": "T0C",
    "nlVer": "T0D", "nlAdptDate": "T0E", "variableNlVer": "T0F", "variableNlAdptDate": "T0G",
    "transitModeVer": "T0H", "transitModeAdptDate": "T0I", "timePeriodVer": "T0J",
    "timePeriodAdptDate": "T0K", "stageSetVer": "T0L", "stageSetAdptDate": "T0M",
    "daylightSavingVer": "T0N", "daylightSavingAdptDate": "T0O", "fareTableVer": "T0P",
    "fareTableAdptDate": "T0Q", "discountVer": "T0R", "discountAdptDate": "T0S", "metroLineVer": "T0T",
    "metroLineAdptDate": "T0U", "metroStationVer": "T0V", "metroStationAdptDate": "T0W",
    "suburbanLineVer": "T0X", "suburbanLineAdptDate": "T0Y", "suburbanStationVer": "T0Z",
    "suburbanStationAdptDate": "T10", "busLineVer": "T11", "busLineAdptDate": "T12",
    "busRouteVer": "T13", "busRouteAdptDate": "T14", "busRouteStopVer": "T15",
    "busRouteStopAdptDate": "T16", "busVehicleVer": "T17", "busVehicleAdptDate": "T18",
    "tramLineVer": "T19", "tramLineAdptDate": "T1A", "tramRouteVer": "T1B", "tramRouteAdptDate": "T1C",
    "tramRouteStopVer": "T1D", "tramRouteStopAdptDate": "T1E", "tramVehicleVer": "T1F",
    "tramVehicleAdptDate": "T1G", "userProfileVer": "T1H", "userProfileAdptDate": "T1I",
    "stationValidVer": "T1J", "stationValidAdptDate": "T1K", "multiLangVer": "T1L",
    "multiLangAdptDate": "T1M", "romVerNm": "T1N", "kernelVerNm": "T1O", "ramDiskVerNm": "T1P",
    "memorySpace1": 16909118, "memorySpace2": 16909119, "deviceHwId": "T1S", "encryptedData": "T1T"
})";
// memorySpace1 and memorySpace2 (0x0102033E and 0x0102033F) are the only four-byte numbers. The
// payload ends in six zero bytes.
inline constexpr const char* kR0120Payload =
    "'T01' 20*7 0202020202020202 03 04 'T05' 20*11 'T06' 20*11 'T07' 20*11 'T08' 20*11 'T09' 20*11 "
    "'T0A' 20*11 'T0B' 20*11 'T0C' 20*11 'T0D' 20*11 'T0E' 20*11 'T0F' 20*11 'T0G' 20*11 'T0H' 20*11 "
    "'T0I' 20*11 'T0J' 20*11 'T0K' 20*11 'T0L' 20*11 'T0M' 20*11 'T0N' 20*11 'T0O' 20*11 'T0P' 20*11 "
    "'T0Q' 20*11 'T0R' 20*11 'T0S' 20*11 'T0T' 20*11 'T0U' 20*11 'T0V' 20*11 'T0W' 20*11 'T0X' 20*11 "
    "'T0Y' 20*11 'T0Z' 20*11 'T10' 20*11 'T11' 20*11 'T12' 20*11 'T13' 20*11 'T14' 20*11 'T15' 20*11 "
    "'T16' 20*11 'T17' 20*11 'T18' 20*11 'T19' 20*11 'T1A' 20*11 'T1B' 20*11 'T1C' 20*11 'T1D' 20*11 "
    "'T1E' 20*11 'T1F' 20*11 'T1G' 20*11 'T1H' 20*11 'T1I' 20*11 'T1J' 20*11 'T1K' 20*11 'T1L' 20*11 "
    "'T1M' 20*11 'T1N' 20*3 'T1O' 20*1 'T1P' 20*1 0102033E 0102033F 'T1S' 20*12 'T1T' 20*29 00*2 00*4 ";

// Header before the records: stationId is space-filled to five bytes, vehicleId to seven and
// fileName to eight, and totalAmt 0x01020309 follows the record count 00000001. R0321 writes a
// zero byte for hsmConnectErrFlag even though it is given as E7.
inline constexpr const char* kR0321Request = R"({
    "regionId": "T01", "agencyId": "T02", "stationId": "T03", "vehicleId": "T04", "servAcctId": "T05",
    "samId": "0606060606060606", "fileName": "T07", "sndCondClass": "T08", "totalAmt": 16909065,
    "hsmConnectErrFlag": "E7",
    "data": [{
        "transmSeq": 16909089, "trnsctnDate": "T0Y", "issuerId": "T0Z", "cardNum": "2424242424242424",
        "profileCd": "T11", "prodId": "T12", "saleTrnsctnSeq": 16909095, "unitprice": 16909096,
        "paymentType": "15", "fareMediaType": "T16", "creditApprovalInfo": "T17",
        "creditApprovalDate": "T18", "staffCardType": "19", "cardIssueType": "2E"
    }]
})";
// In the record, issuerId is space-filled to seven bytes. paymentType "15" and staffCardType "19"
// stay text, while cardIssueType "2E" becomes one raw byte.
inline constexpr const char* kR0321Payload =
    "'T01' 'T02' 'T03' 20*2 00*2 'T04' 20*4 'T05' 20*7 0606060606060606 00*1 'H' 'T07' 20*5 'T08' "
    "00000001 01020309 'D' 01020321 'T0Y' 20*11 'T0Z' 20*4 2424242424242424 'T11' 'T12' 01020327 "
    "01020328 '15' 'T16' 'T17' 20*13 'T18' 20*11 '19' 2E 00*3 00*4 00*3 ";

// trnsctnType 171 becomes the lowercase hex text 'ab'. Here hsmConnectErrFlag E7 is kept as one
// byte, unlike in R0321 and R0323.
inline constexpr const char* kR0322Request = R"({
    "regionId": "T01", "agencyId": "T02", "stationId": "T03", "vehicleId": "T04", "servAcctId": "T05",
    "samId": "0606060606060606", "fileName": "T07", "sndCondClass": "T08", "totalAmt": 16909065,
    "hsmConnectErrFlag": "E7",
    "data": [{
        "transmSeq": 16909121, "trnsctnDate": "T1U", "issuerId": "T1V", "samAlgorId": "44",
        "cardIssuerId": "45", "issuerKeySetVer": "46", "lsamId": "4747474747474747",
        "samTrnsctnSeq": 16909128, "cardNum": "4949494949494949", "cardTrnsctnSeq": 16909130,
        "trnsctnType": 171, "reloadBefBal": 16909131, "cardTrnsctnAmt": 16909132,
        "reloadAftBal": 16909133, "reloadAftLsamBal": 16909134, "reloadFeeAmt": "4F4F4F4F",
        "signInd": "50505050", "hsmAuthFlag": "9", "reloadBefLsamBal": 16909138, "cardTypeCd": "53",
        "profileCd": "T2C", "reloadFeeRate": "T2D", "paymentType": "2E", "cardDepositAmt": 16909143,
        "penaltyAmt": 16909144, "fareMediaType": "T2H", "reSndFlag": "I", "psamId": "5B5B5B5B5B5B5B5B",
        "psamTrnsctnSeq": "5C5C5C5C", "ngtbalTrnsctnType": "5D",
        "ngtbalInitCardTrnsctnSeq": "5E5E5E5E", "negativeBal": "5F5F5F5F",
        "ngtbalTrnsctnAftAmt": "60606060", "ngtbalOccurDate": "61616161616161",
        "ngtbalOccurDeviceId": "62626262", "ngtbalOccurCardTrnsctnSeq": "63636363",
        "refundNum": "64646464", "ngtbalInitResult": "T",
        "ticketValueLog": "66666666666666666666666666666666", "creditApprovalInfo": "T2V",
        "creditApprovalDate": "T2W", "internetReloadNum": "T2X", "subsidyReloadNum": "T2Y",
        "staffCardType": "2Z"
    }]
})";
// reloadFeeRate 'T2D' gets one trailing space, paymentType "2E" stays text, and cardTypeCd "53" is
// one raw byte.
inline constexpr const char* kR0322Payload =
    "'T01' 'T02' 'T03' 20*2 00*2 'T04' 20*4 'T05' 20*7 0606060606060606 E7 'H' 'T07' 20*5 'T08' "
    "00000001 01020309 'D' 01020341 'T1U' 20*11 'T1V' 20*4 44 45 46 4747474747474747 01020348 "
    "4949494949494949 0102034A 'ab' 0102034B 0102034C 0102034D 0102034E 4F4F4F4F 50505050 '9' "
    "01020352 53 'T2C' 'T2D' 20*1 '2E' 01020357 01020358 'T2H' 'I' 5B5B5B5B5B5B5B5B 5C5C5C5C 5D "
    "5E5E5E5E 5F5F5F5F 60606060 61616161616161 62626262 63636363 64646464 'T' "
    "66666666666666666666666666666666 'T2V' 20*13 'T2W' 20*11 'T2X' 20*15 'T2Y' 20*15 '2Z' 00*1 00*4 ";

// The record repeats regionId and agencyId, which take three text bytes each inside it.
// numGroupPass 183 is the last filled byte, B7.
inline constexpr const char* kR0323Request = R"({
    "regionId": "T01", "agencyId": "T02", "stationId": "T03", "vehicleId": "T04", "servAcctId": "T05",
    "samId": "0606060606060606", "fileName": "T07", "sndCondClass": "T08", "totalAmt": 16909065,
    "hsmConnectErrFlag": "E7",
    "data": [{
        "transmSeq": 16909185, "trnsctnDate": "T3M", "issuerId": "T3N", "samAlgorId": "84",
        "cardIssuerId": "85", "issuerKeySetVer": "86", "lsamId": "8787878787878787",
        "samTrnsctnSeq": 16909192, "cardNum": "8989898989898989", "cardTrnsctnSeq": 16909194,
        "trnsctnType": 171, "prodFeeAmt": 16909195, "prodAllowCnt": 16909196, "lsamPostAmt": 16909197,
        "signInd": "8E8E8E8E", "hsmAuthFlag": "Z", "lsamPreAmt": 16909200, "profileCd": "T41",
        "regionId": "T42", "agencyId": "T43", "prodGroupId": "T44", "prodDetailId": "T45",
        "passBlockNum": "96", "passIssueLog": "97979797979797979797979797979797", "passType": "8",
        "passStartDateType": "99", "passStartStat": "9A", "passTimeUnit": "9B",
        "discntProfileGroupCd": "T4C", "discntProfileCd": "T4D", "discntCd": "4E", "discntRate": "T4F",
        "saleUnit": "G", "saleUnitSeq": "H", "beginStationId": "T4I", "endStationId": "T4J",
        "passZoneType": "K", "passAllowedZone": "A5A5", "passFromZone": "A6A6", "passToZone": "A7A7",
        "startDate": "T4O", "expiryDate": "T4P", "reloadFeeAmt": 16909226, "reloadFeeRate": "T4R",
        "paymentType": "4S", "realIncomeAmt": 16909229, "cardDepositAmt": 16909230,
        "penaltyAmt": 16909231, "fareMediaType": "T4W", "retryFlag": "X", "creditApprovalInfo": "T4Y",
        "creditApprovalDate": "T4Z", "internetReloadNum": "T50", "subsidyReloadNum": "T51",
        "staffCardType": "52", "numGroupPass": 183
    }]
})";
// beginStationId and endStationId are space-filled to five bytes each. passAllowedZone,
// passFromZone and passToZone are two raw bytes each.
inline constexpr const char* kR0323Payload =
    "'T01' 'T02' 'T03' 20*2 00*2 'T04' 20*4 'T05' 20*7 0606060606060606 00*1 'H' 'T07' 20*5 'T08' "
    "00000001 01020309 'D' 01020381 'T3M' 20*11 'T3N' 20*4 84 85 86 8787878787878787 01020388 "
    "8989898989898989 0102038A 'ab' 0102038B 0102038C 0102038D 8E8E8E8E 'Z' 01020390 'T41' 'T42' "
    "'T43' 'T44' 'T45' 96 97979797979797979797979797979797 '8' 99 9A 9B 'T4C' 'T4D' '4E' 'T4F' 'G' "
    "'H' 'T4I' 20*2 'T4J' 20*2 'K' A5A5 A6A6 A7A7 'T4O' 20*11 'T4P' 20*11 010203AA 'T4R' 20*1 '4S' "
    "010203AD 010203AE 010203AF 'T4W' 'X' 'T4Y' 20*13 'T4Z' 20*11 'T50' 20*15 'T51' 20*15 '52' B7 "
    "00*3 00*4 ";
