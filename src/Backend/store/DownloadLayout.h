#pragma once

#include "Buffer.h"
#include "EntryRules.h"
#include "Field.h"
#include "String.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// The layouts of the four download messages as data: each request and reply
// header is one constexpr table of fields of the shared vocabulary, each bound
// to the member that holds it. This one engine writes, reads and prints them.
namespace DownloadLayout
{

// A field and its member: a text member, or a number member (Int, Dec).
// A field that is not shown is read and kept but left out of the dump.
template <class M>
struct Member
{
    Field field;
    std::string M::*text = nullptr;
    int M::*number = nullptr;
    bool shown = true;
};

// The one chunk record that ends every download reply.
struct ChunkRecord
{
    std::string formType;
    std::string fileNum;
    uint16_t recordLen = 0;
    std::vector<unsigned char> fileData;
};

template <class M, size_t N>
void write(const M& message, const Member<M> (&layout)[N], Buffer& payload)
{
    for (const Member<M>& member : layout)
    {
        if (member.text)
            pushField(payload, member.field, nlohmann::json(message.*member.text));
        else
            pushField(payload, member.field, nlohmann::json());
    }
}

template <class M, size_t N>
void read(M& message, const Member<M> (&layout)[N], const Buffer& payload)
{
    for (const Member<M>& member : layout)
    {
        const nlohmann::ordered_json value = popField(payload, member.field);
        if (member.text)
            message.*member.text = value.is_string() ? value.get<std::string>() : std::string();
        else if (member.number)
            // Four unsigned bytes land in the int as their 32 bits, so 0xFFFFFFFF reads as -1.
            message.*member.number = value.is_number() ? static_cast<int>(value.get<int64_t>()) : 0;
    }
}

// The record's data length comes from its own length field; a payload that
// ends early gives only the bytes that are there.
inline ChunkRecord readRecord(const Buffer& payload)
{
    ChunkRecord record;
    record.formType = payload.popStr(1, "");
    record.fileNum = payload.popStr(10, "");
    record.recordLen = static_cast<uint16_t>(payload.popInt(2));
    record.fileData = payload.popVec(record.recordLen);
    return record;
}

constexpr const char* kBorder = "+-------------------------------------------------------------+";

// A text from the back office as it may appear in a log line: control
// characters and bytes that are not UTF-8 written as "\\xHH" and backslashes
// doubled, so that none can break or forge a line and no two texts look alike.
inline std::string printable(const std::string& text)
{
    return EntryRules::printable(text);
}

inline std::string line(const char* name, const std::string& value)
{
    return String::format("| %-15s : %s\n", name, printable(value).c_str());
}

template <class M>
std::string shown(const M& message, const Member<M>& member)
{
    if (member.text)
        return message.*member.text;
    if (member.field.kind == Kind::Dec)
        return std::to_string(message.*member.number);
    return std::to_string(static_cast<uint32_t>(message.*member.number));
}

// The boxed dump: the base line, the code, then one line per shown field and,
// for a reply, the number of its chunk. A reply that carries another code
// (such as "R4010") prints the base line only.
template <class M, size_t N>
std::string dump(const M& message, const Member<M> (&layout)[N], const std::string& base, const char* code,
                 const std::vector<ChunkRecord>* records)
{
    std::string text = base + "\n";
    if (records && message.id() != code)
        return text;
    text += std::string(kBorder) + "\n| " + code + "\n" + kBorder + "\n";
    text += line("messageId", message.id()) + line("messageVer", message.ver()) +
            line("messageRev", message.rev());
    for (const Member<M>& member : layout)
    {
        if (member.shown && (member.text || member.number))
            text += line(member.field.name, shown(message, member));
    }
    if (records)
        text += line("fileNum", records->empty() ? "" : records->front().fileNum);
    return text + kBorder + "\n";
}

} // namespace DownloadLayout
} // namespace Backend
