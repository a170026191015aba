/*
 * Builds the JSON answers for files without making a JSON value per file. Each FilesAnswer holds a
 * writer closure and the least size of its text. The of* factories compose the closures: arrayOf
 * adds brackets and commas around per-file writers, and answerOf adds the call envelope. call()
 * and plain() run the closure twice, first into a counting JsonText to learn the size, then into a
 * string reserved to that size. The closures hold the files by reference.
 */
#include "FilesAnswer.h"

#include "JsonText.h"
#include "OperatingFile.h"

namespace Backend
{

namespace
{

// A call's answer around its data.
const char kResultHead[] = "{\"completed\":true,\"data\":";
// sizeof minus one leaves out each array's closing NUL, so the head counts 25 bytes and the tail
// 1: a call answer takes 26 bytes beyond its data.
const char kResultTail[] = "}";

struct EntryMember
{
    const char* key;
    std::string (*value)(const OperatingFile&);
};

// The members of a file's entry in the list, sorted by key as nlohmann::json writes them.
const EntryMember kEntryMembers[] = {
    {"description", [](const OperatingFile& file) { return file.description; }},
    {"fileId", [](const OperatingFile& file) { return file.fileId(); }},
    {"filename", [](const OperatingFile& file) { return file.filename(); }},
    {"path", [](const OperatingFile& file) { return file.path(); }},
    {"versionId", [](const OperatingFile& file) { return file.versionId(); }},
};

// The least bytes of an entry: every value an empty text.
uint64_t leastEntryBytes()
{
    // Each value counts 2 bytes, the quotes of an empty text, so the five members give 2 braces, 4
    // commas, 48 bytes of quoted keys, 5 colons and 10 bytes of values, 69 in all.
    std::vector<std::pair<std::string, uint64_t>> members;
    for (const EntryMember& member : kEntryMembers)
        members.emplace_back(member.key, 2);
    return JsonText::leastObject(members);
}

} // namespace

FilesAnswer::FilesAnswer(std::function<void(JsonText&)> write, uint64_t least)
    : m_write(std::move(write)), m_least(least)
{
}

std::string FilesAnswer::call(const std::vector<std::shared_ptr<OperatingFile>>& files)
{
    const FilesAnswer answer = ofCall(files);
    // With no limit the count never stops early, so the string is reserved once at its full size.
    return answer.text(answer.measure(UINT64_MAX));
}

std::string FilesAnswer::plain(const OperatingFile& file)
{
    const FilesAnswer answer = ofPlain(file);
    return answer.text(answer.measure(UINT64_MAX));
}

FilesAnswer FilesAnswer::ofCall(const std::vector<std::shared_ptr<OperatingFile>>& files)
{
    uint64_t least = 0;
    for (const auto& file : files)
        least += file->leastJsonBytes();
    return arrayOf(files, true, least,
                   [](JsonText& out, const OperatingFile& file) { file.writeJson(out, true); });
}

FilesAnswer FilesAnswer::ofPlain(const OperatingFile& file)
{
    return FilesAnswer([&file](JsonText& out) { file.writeJson(out, false); }, file.leastJsonBytes());
}

FilesAnswer FilesAnswer::ofList(const std::vector<std::shared_ptr<OperatingFile>>& files, bool call)
{
    // An empty list writes JSON null, which is 4 bytes, instead of an empty array.
    if (files.empty())
        return answerOf(
            call, [](JsonText& out) { out.append("null"); }, 4);
    // Worked out once, on first use, because the keys never change.
    static const uint64_t leastEntry = leastEntryBytes();
    return arrayOf(files, call, files.size() * leastEntry, writeEntry);
}

nlohmann::json FilesAnswer::entry(const OperatingFile& file)
{
    nlohmann::json entry = nlohmann::json::object();
    for (const EntryMember& member : kEntryMembers)
        entry[member.key] = member.value(file);
    return entry;
}

FilesAnswer FilesAnswer::arrayOf(const std::vector<std::shared_ptr<OperatingFile>>& files, bool call,
                                 uint64_t leastValues, WriteFile writeFile)
{
    // The brackets and commas alone: 3 files give 2 + 2 = 4 bytes, and the values' least is added
    // to that.
    return answerOf(
        call,
        [&files, writeFile](JsonText& out)
        {
            out.append("[");
            for (size_t i = 0; i < files.size(); ++i)
            {
                if (i > 0)
                    out.append(",");
                writeFile(out, *files[i]);
            }
            out.append("]");
        },
        JsonText::leastArray(files.size(), 0) + leastValues);
}

FilesAnswer FilesAnswer::answerOf(bool call, std::function<void(JsonText&)> writeData, uint64_t leastData)
{
    if (!call)
        return FilesAnswer(std::move(writeData), leastData);
    return FilesAnswer(
        [writeData = std::move(writeData)](JsonText& out)
        {
            out.append(kResultHead);
            writeData(out);
            out.append(kResultTail);
        },
        sizeof kResultHead - 1 + leastData + sizeof kResultTail - 1);
}

void FilesAnswer::writeEntry(JsonText& out, const OperatingFile& file)
{
    const char* separator = "{";
    for (const EntryMember& member : kEntryMembers)
    {
        // Only the first character is written: "{" before the first member and "," before each
        // later one.
        out.append(separator, 1);
        separator = ",";
        out.appendString(member.key);
        out.append(":");
        out.appendString(member.value(file));
    }
    out.append("}");
}

uint64_t FilesAnswer::measure(uint64_t limit) const
{
    JsonText counter = JsonText::countingUpTo(limit);
    try
    {
        // PastLimit ends the writing once the count passes the limit, so the size returned already
        // includes the bytes that crossed it.
        m_write(counter);
    }
    catch (const JsonText::PastLimit&)
    {
    }
    return counter.size();
}

std::string FilesAnswer::text(size_t size) const
{
    std::string text;
    text.reserve(size);
    JsonText out(text);
    m_write(out);
    return text;
}

} // namespace Backend
