/*
 * Describes each back-office reply as constexpr tables of rows, built by the small helpers below
 * and joined where replies share a run of fields. A Layout points at a header table, read once,
 * and optionally at a record table whose rows follow a Count row. kReplies binds each reply code
 * to a Layout, with several codes sharing one, and layoutOf finds it by a linear scan. The tables
 * hold only names, kinds, widths, hooks and targets; reading the bytes is left to MessageParser's
 * engine, so a row's place in its table is its place on the wire.
 */
#pragma once

// The layout of every reply of the back office, in wire order: one table of rows per layout, read
// by the one engine of MessageParser. A row is a shared Field (member name, kind, width) and what
// the engine does with it beyond the read.

#include "Field.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Backend::ReplyLayouts
{

// What the engine does beyond reading a row's field.
enum class Hook : uint8_t
{
    None,
    Count,     // the record count (signed 32-bit) of the record table that follows the header
    Length,    // the width is the value of the last integer field read
    Password,  // hex cipher of an operator password: PasswordHash and PasswordSalt follow it
    Decrypt,   // hex cipher deciphered to its plain text
    Algorithm, // key-set algorithm id (hex) for Unpad
    KeyCount,  // key count (hex) for Unpad
    Unpad,     // key-set data cut to its keys
    Trim,      // text trimmed once more after its conversion
};

// The members that follow a Password row: the salted hash of the deciphered password, and its salt.
constexpr const char* PasswordHash = "pwdHash";
constexpr const char* PasswordSalt = "pwdSalt";

// A plain aggregate of literal types, which lets every table below be a constexpr array and be
// passed by value through the helpers.
struct Row
{
    Field field;
    Hook hook;
    int8_t item; // -1: a member of "params"; k: a member of "data"[k]
};

// rows and rowCount are the header, read once; record and recordRows are the rows of one record,
// and are nullptr and 0 for a layout with no record table.
struct Layout
{
    const Row* rows;
    size_t rowCount;
    const Row* record; // the rows of each record after a Count row, or nullptr
    size_t recordRows;
};

// Every helper goes through row, so each row starts as a member of "params" (item -1) with no
// flags; only in() and secret() change that afterwards.
constexpr Row row(const char* name, Kind kind, int width, Hook hook = Hook::None, uint8_t flags = 0)
{
    return {{name, kind, width, flags}, hook, -1};
}
constexpr Row str(const char* name, int width, Hook hook = Hook::None)
{
    return row(name, Kind::Text, width, hook);
}
constexpr Row hex(const char* name, int width, Hook hook = Hook::None)
{
    return row(name, Kind::Hex, width, hook);
}
constexpr Row num(const char* name, int width)
{
    return row(name, Kind::Int, width);
}
// A null name makes a row that takes up its width on the wire but yields no member; it is used for
// filler and unused fields.
constexpr Row skip(Kind kind, int width)
{
    return row(nullptr, kind, width);
}
// Also unnamed: its value decides how many records follow instead of appearing in the output.
constexpr Row count(int width)
{
    return row(nullptr, Kind::Int, width, Hook::Count);
}
// Takes and returns the row by value and ORs in Sensitive, keeping any other flags; these are the
// rows whose ranges sensitiveRanges reports.
constexpr Row secret(Row r)
{
    r.field.flags |= Sensitive;
    return r;
}
// Moves a row into "data"[item]; in(1, str("formType", 1)) puts formType in the second element of
// "data".
constexpr Row in(int8_t item, Row r)
{
    r.item = item;
    return r;
}

// Copies one table into out starting at position at and advances at past it; the caller sizes out
// for all the tables, which join does from the sum of their lengths.
template <size_t N>
constexpr void append(Row* out, size_t& at, const Row (&table)[N])
{
    for (size_t i = 0; i < N; ++i)
        out[at++] = table[i];
}

// The tables one after the other, as one table.
template <size_t... N>
constexpr std::array<Row, (N + ...)> join(const Row (&... tables)[N])
{
    // The comma fold runs append left to right, so the rows keep the order of the arguments;
    // join(kAnswer, kR2010Tail) yields 6 + 4 = 10 rows.
    std::array<Row, (N + ...)> rows{};
    size_t at = 0;
    (append(rows.data(), at, tables), ...);
    return rows;
}

// The four overloads take a plain array or a joined std::array, with or without record rows. The
// Layout keeps pointers into the table, not a copy, so the table needs static storage, which each
// namespace-scope table here has.
template <size_t N>
constexpr Layout layout(const Row (&rows)[N])
{
    return {rows, N, nullptr, 0};
}
template <size_t N>
constexpr Layout layout(const std::array<Row, N>& rows)
{
    return {rows.data(), N, nullptr, 0};
}
template <size_t N, size_t M>
constexpr Layout layout(const std::array<Row, N>& rows, const Row (&record)[M])
{
    return {rows.data(), N, record, M};
}
template <size_t N, size_t M>
constexpr Layout layout(const Row (&rows)[N], const Row (&record)[M])
{
    return {rows, N, record, M};
}

// R2005 has its own full table instead of kAnswer, because downloadControl comes far down, after
// the site, schedule and limit fields, with two unnamed one-byte integers among them.
constexpr Row kR2005[] = {
    str("servAcctId", 10),
    hex("samId", 8),
    str("responseCd", 2),
    str("responseMsg", 20),
    str("responseDate", 14),
    str("instlLocNm", 100),
    str("agentNm", 40),
    str("providrRegistNum", 10),
    str("address", 100),
    str("represntvNm", 40),
    str("telNo", 12),
    hex("maxAllowedBill", 2),
    str("regionId", 3),
    str("stationId", 5),
    hex("sndCondMaxExhsCnt", 4),
    hex("sndCondMaxExhsAmt", 4),
    hex("sndCondMaxExhsCycle", 4),
    hex("sndCondMinLimitBal", 4),
    hex("sndCondMinLimitCnt", 4),
    hex("sndCondMinLimitDay", 4),
    hex("sndCondMinLimitMinute", 4),
    str("sndCondDayCloseTime", 4),
    str("operBeginTime", 6),
    str("operEndTime", 6),
    hex("lsamMaxReloadFailCnt", 4),
    hex("sndCondReloadMaxFailCnt", 4),
    str("langCd", 2),
    str("crrncyCd", 4),
    str("dcmlPointCd", 2),
    str("dateFormCd", 2),
    hex("operBeginTimeDay1", 2),
    hex("operEndTimeDay1", 2),
    hex("operBeginTimeDay2", 2),
    hex("operEndTimeDay2", 2),
    hex("operBeginTimeDay3", 2),
    hex("operEndTimeDay3", 2),
    skip(Kind::Int, 1),
    str("creditPayAllow", 1),
    num("dailyCashLimitAmt", 2),
    hex("samThrshldMngtCd", 1),
    hex("changeProfileYn", 1),
    str("agencyId", 3),
    hex("vatRate", 1),
    skip(Kind::Int, 1),
    str("downloadControl", 7),
    str("deviceId", 9),
    str("gracePeriod", 4),
    hex("maxTopUpCnt", 4),
    hex("allowTransferAmt", 4),
    hex("pollingInterval", 4),
};

// The fields that open most replies.
constexpr Row kAnswer[] = {
    str("servAcctId", 10),  hex("samId", 8),         str("responseCd", 2),
    str("responseMsg", 20), str("responseDate", 14), str("downloadControl", 7),
};

// The R2010 header ends with count(4), so its operator records (kR2010Operator) are read right
// after adptDate.
constexpr Row kR2010Tail[] = {skip(Kind::Int, 3), skip(Kind::Text, 1), str("adptDate", 14), count(4)};
constexpr auto kR2010 = join(kAnswer, kR2010Tail);
// One operator record. The Password hook on pwd makes the engine add pwdHash and pwdSalt after it,
// and secret marks the cipher's range as sensitive.
constexpr Row kR2010Operator[] = {
    skip(Kind::Text, 1),       num("transmSeq", 4),
    str("operatorId", 10),     secret(hex("pwd", 8, Hook::Password)),
    hex("operatorCardNum", 8), str("exprtnDt", 8),
    skip(Kind::Int, 3),        skip(Kind::Int, 3),
    hex("operatorClassCd", 1), str("firstOpNm", 50),
    str("lastOpNm", 50),       str("opFatherNm", 50),
};

// From formType on, members go to "data"[0] or "data"[1] instead of "params". recordLen must stay
// the last integer read before fileData: its Length hook replaces fileData's width of 0 with that
// value, so a recordLen of 300 makes fileData 300 wide.
constexpr Row kR2016[] = {
    str("servAcctId", 10),
    hex("samId", 8),
    str("fileLinkItemId", 5),
    str("verClassCd", 1),
    str("responseCd", 2),
    str("responseMsg", 20),
    str("responseDate", 14),
    in(0, str("formType", 1)),
    in(0, str("fileNm", 55)),
    in(0, str("creatDate", 14)),
    in(0, str("versionId", 14)),
    in(0, str("adptDate", 14)),
    in(0, num("totCnt", 4)),
    in(0, str("downloadControl", 7)),
    in(1, str("formType", 1)),
    in(1, str("fileNum", 10)),
    // Two bytes read as hex digits and converted from base 16: their big-endian value.
    in(1, num("recordLen", 2)),
    in(1, hex("fileData", 0, Hook::Length)),
};

// Serves both R2035 and R2036 through kReplies; unlike kAnswer, it places the response fields
// after the load limits and transaction data.
constexpr Row kR2036[] = {
    str("servAcctId", 10),     num("lsamLoadPurAmt", 4),  num("lsamLoadPassCnt", 4),
    num("lsamLoadPassDay", 4), num("lsamLoadPassMin", 4), num("hsmTrnsctnSeq", 4),
    str("trnsctnDate", 14),    hex("sign2", 4),           hex("hsmCreatRandomNum", 8),
    str("reqDate", 14),        str("responseCd", 2),      str("responseMsg", 20),
    str("responseDate", 14),   str("downloadControl", 7), skip(Kind::Int, 2),
};

constexpr Row kDropTwo[] = {skip(Kind::Int, 2)};
// kAnswer followed by two unused bytes; one layout shared by R2038, R2040, R2110, R2112, R2120 and
// R2324.
constexpr auto kR2038 = join(kAnswer, kDropTwo);

constexpr Row kR2100[] = {
    str("servAcctId", 10),        hex("samId", 8),         str("reloadDateBefOmit", 14),
    str("reloadDateAftOmit", 14), str("reSndFlag", 1),     str("responseCd", 2),
    str("responseMsg", 20),       str("responseDate", 14), str("downloadControl", 7),
    skip(Kind::Int, 1),
};

constexpr Row kR2140[] = {
    str("servAcctId", 10),     hex("samId", 8),         hex("samType", 1),
    hex("paramId", 2),         hex("paramData", 64),    hex("hsmCreatRandomNum", 8),
    num("hsmTrnsctnSeq", 4),   hex("sign2", 4),         str("responseCd", 2),
    str("responseMsg", 20),    str("responseDate", 14), str("adptDate", 14),
    str("downloadControl", 7), skip(Kind::Int, 2),
};

// The header of the key-set replies R2141 and R2143.
constexpr Row kKeySetTail[] = {skip(Kind::Int, 2), skip(Kind::Text, 1), count(4), skip(Kind::Int, 4)};
// The record count is read before the final four-byte skip, so the key-set records begin only
// after that skip.
constexpr auto kKeySetHeader = join(kAnswer, kKeySetTail);
// In each record, samAlgorId and keyCount are read before encKeySetData so that the Unpad hook has
// them when it cuts the 864-wide field down to its keys; placing them after it would leave Unpad
// without them.
constexpr Row kR2141KeySet[] = {
    skip(Kind::Text, 1),
    num("transmSeq", 4),
    hex("samIssuerId", 1),
    hex("samId", 8),
    hex("samAlgorId", 1, Hook::Algorithm),
    hex("samType", 1),
    hex("samKeySetVer", 1),
    hex("samKeySetType", 1),
    hex("keyCount", 1, Hook::KeyCount),
    secret(hex("encKeySetData", 864, Hook::Unpad)),
};
// The same shape as kR2141KeySet, but for card issuers, with one more unused byte closing each
// record.
constexpr Row kR2143Issuer[] = {
    skip(Kind::Text, 1),
    num("transmSeq", 4),
    hex("cardIssuerId", 1),
    hex("samId", 8),
    hex("cardAlgorId", 1, Hook::Algorithm),
    hex("samType", 1),
    hex("issuerKeySetVer", 1),
    hex("samKeySetType", 1),
    hex("keyCount", 1, Hook::KeyCount),
    secret(hex("encKeySetData", 864, Hook::Unpad)),
    skip(Kind::Int, 1),
};

constexpr Row kR2142[] = {
    str("servAcctId", 10),     hex("samId", 8),        hex("cardIssuerId", 1),  hex("sign2", 4),
    str("responseCd", 2),      str("responseMsg", 20), str("responseDate", 14), str("adptDate", 14),
    str("downloadControl", 7), skip(Kind::Int, 2),
};

constexpr Row kR2153[] = {
    str("servAcctId", 10), hex("samId", 8),           hex("samLifeCycle", 1), hex("samType", 1),
    hex("sign2", 4),       str("responseCd", 2),      str("responseMsg", 20), str("responseDate", 14),
    str("adptDate", 14),   str("downloadControl", 7), skip(Kind::Int, 2),
};

// Also the layout of R2322.
constexpr Row kR2321[] = {
    str("servAcctId", 10),  hex("samId", 8),         num("rcvNum", 4),          str("responseCd", 2),
    str("responseMsg", 20), str("responseDate", 14), str("downloadControl", 7), skip(Kind::Int, 2),
};

// Unlike its neighbours, R2323 carries serverAuthCd before downloadControl and ends there, with no
// trailing filler.
constexpr Row kR2323[] = {
    str("servAcctId", 10),  hex("samId", 8),         num("rcvNum", 4),        str("responseCd", 2),
    str("responseMsg", 20), str("responseDate", 14), str("serverAuthCd", 16), str("downloadControl", 7),
};

constexpr Row kR2327[] = {
    str("servAcctId", 10),  hex("samId", 8),         str("profileExtNum", 16),  str("responseCd", 2),
    str("responseMsg", 20), str("responseDate", 14), str("downloadControl", 7), skip(Kind::Int, 2),
};

// The filler here is six raw bytes (Kind::Bytes), not an integer.
constexpr Row kR2507[] = {
    str("servAcctId", 10),  hex("samId", 8),         num("rcvNum", 4),          str("responseCd", 2),
    str("responseMsg", 20), str("responseDate", 14), str("downloadControl", 7), skip(Kind::Bytes, 6),
};

// changePasswd arrives as a hex cipher; the Decrypt hook turns it into plain text, and secret
// keeps its payload range reported as sensitive.
constexpr Row kR2508[] = {
    str("servAcctId", 10),     hex("samId", 8),
    str("changeNum", 20),      secret(hex("changePasswd", 8, Hook::Decrypt)),
    num("changeAmt", 4),       str("responseCd", 2),
    str("responseMsg", 20),    str("responseDate", 14),
    str("downloadControl", 7), skip(Kind::Int, 4),
};

// The card and product of a reload, from "cardNum" to "passSaleAmt1": shared by the internet
// reload R2331 and the subsidy reloads R2515 and R2517.
constexpr Row kReload[] = {
    hex("cardNum", 8),         str("trnsctnType", 2),
    num("purseReloadAmt", 4),  str("regionId", 3),
    str("agencyId", 3),        str("prodGroupId", 3),
    str("prodDetailId", 3),    str("discntProfileGroupCd", 3),
    str("discntProfileCd", 3), str("beginStationId", 5),
    str("endStationId", 5),    str("beginZoneCd", 3),
    str("endZoneCd", 3),       str("fareOrgId", 2),
    str("discntCd", 2),        num("passSaleAmt1", 4),
};

constexpr Row kR2331Head[] = {
    str("servAcctId", 10),
    hex("samId", 8),
    str("internetReloadNum", 18),
    secret(hex("internetReloadPasswd", 8, Hook::Decrypt)),
};
constexpr Row kR2331Tail[] = {
    str("internetReloadSrcCd", 2), str("responseCd", 2),   str("responseMsg", 20), str("responseDate", 14),
    str("downloadControl", 7),     hex("numGroupPass", 1), skip(Kind::Int, 3),     skip(Kind::Int, 2),
};
// 4 head rows, 16 kReload rows and 8 tail rows make 28 rows, with the deciphered password ahead of
// the card fields.
constexpr auto kR2331 = join(kR2331Head, kReload, kR2331Tail);

constexpr Row kSubsidyHead[] = {
    str("servAcctId", 10),
    hex("samId", 8),
    str("subsidyReloadNum", 18),
};
constexpr Row kR2515Tail[] = {
    str("responseCd", 2),      str("responseMsg", 20), str("responseDate", 14),
    str("downloadControl", 7), skip(Kind::Int, 4),
};
constexpr Row kR2517Tail[] = {
    row("maxUseDate", Kind::Date, 8), str("responseCd", 2),      str("responseMsg", 20),
    str("responseDate", 14),          str("downloadControl", 7), skip(Kind::Int, 4),
};
// 3 + 16 + 5 = 24 rows for R2515; R2517 has one more, maxUseDate as a Date, for 25.
constexpr auto kR2515 = join(kSubsidyHead, kReload, kR2515Tail);
constexpr auto kR2517 = join(kSubsidyHead, kReload, kR2517Tail);

// The dates and decimal codes use Kind::Date and Kind::Dec instead of text; hashedAmka is marked
// secret.
constexpr Row kR2519[] = {
    str("servAcctId", 10),
    hex("samId", 8),
    str("profileExtNum", 16),
    hex("cardNum", 8),
    row("profileExpireDate", Kind::Date, 8),
    row("discountProfileDetailCodeMetro", Kind::Dec, 3),
    row("metroDcDetailProfileExpireDate", Kind::Date, 8),
    row("discountProfileDetailCodeRail", Kind::Dec, 3),
    row("railDcDetailProfileExpireDate", Kind::Date, 8),
    secret(str("hashedAmka", 80)),
    str("responseCd", 2),
    str("responseMsg", 20),
    str("responseDate", 14),
    str("downloadControl", 7),
    skip(Kind::Int, 4),
};

// The Trim hook trims the 82-wide message once more after its conversion.
constexpr Row kR4010[] = {
    str("message", 82, Hook::Trim),
    str("downloadControl", 7),
};

// A single 14-wide field, matching XMLMessage::deserialize, which puts exactly the first 14 bytes
// of an XML reply into the payload under the code MMxxx.
constexpr Row kMMxxx[] = {
    str("timestamp", 14),
};

constexpr Layout R2005 = layout(kR2005);
// Only R2010, R2141 and R2143 pass a record table as the second argument.
constexpr Layout R2010 = layout(kR2010, kR2010Operator);
constexpr Layout R2016 = layout(kR2016);
constexpr Layout R2036 = layout(kR2036);
constexpr Layout R2038 = layout(kR2038);
constexpr Layout R2100 = layout(kR2100);
constexpr Layout R2140 = layout(kR2140);
constexpr Layout R2141 = layout(kKeySetHeader, kR2141KeySet);
constexpr Layout R2142 = layout(kR2142);
constexpr Layout R2143 = layout(kKeySetHeader, kR2143Issuer);
constexpr Layout R2153 = layout(kR2153);
constexpr Layout R2321 = layout(kR2321);
constexpr Layout R2323 = layout(kR2323);
constexpr Layout R2327 = layout(kR2327);
constexpr Layout R2331 = layout(kR2331);
constexpr Layout R2507 = layout(kR2507);
constexpr Layout R2508 = layout(kR2508);
constexpr Layout R2515 = layout(kR2515);
constexpr Layout R2517 = layout(kR2517);
constexpr Layout R2519 = layout(kR2519);
constexpr Layout R4010 = layout(kR4010);
// R4020 is kAnswer alone, with nothing after downloadControl.
constexpr Layout R4020 = layout(kAnswer);
constexpr Layout MMxxx = layout(kMMxxx);

// A reply code and its layout.
struct Reply
{
    const char* code;
    const Layout* layout;
};

// The layout of every reply code, shared layouts included.
constexpr Reply kReplies[] = {
    {"R2005", &R2005}, {"R2010", &R2010}, {"R2016", &R2016}, {"R2035", &R2036}, {"R2036", &R2036},
    {"R2038", &R2038}, {"R2040", &R2038}, {"R2100", &R2100}, {"R2110", &R2038}, {"R2112", &R2038},
    {"R2120", &R2038}, {"R2140", &R2140}, {"R2141", &R2141}, {"R2142", &R2142}, {"R2143", &R2143},
    {"R2153", &R2153}, {"R2321", &R2321}, {"R2322", &R2321}, {"R2323", &R2323}, {"R2324", &R2038},
    {"R2327", &R2327}, {"R2331", &R2331}, {"R2507", &R2507}, {"R2508", &R2508}, {"R2515", &R2515},
    {"R2517", &R2517}, {"R2519", &R2519}, {"R4010", &R4010}, {"R4020", &R4020}, {"MMxxx", &MMxxx},
};

// The layout of a reply code, or nullptr for a code without one.
inline const Layout* layoutOf(const std::string& code)
{
    // A linear scan over the 30 entries that compares the std::string with each C string; the
    // codes are distinct, so the first match is the only one.
    for (const Reply& reply : kReplies)
    {
        if (code == reply.code)
            return reply.layout;
    }
    // An unknown code gives nullptr, for which parse returns only the messageId and
    // sensitiveRanges returns no ranges.
    return nullptr;
}

} // namespace Backend::ReplyLayouts
