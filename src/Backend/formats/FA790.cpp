/*
 * Reads and reports the multi-language message file. load fills the header fields from the first
 * 24 bytes and only notes where the counted 113-byte messages lie. toJson and writeReport later
 * pull those messages from the unpacked copy through the same record layout, whose sizes are
 * checked at compile time.
 */
#include "FA790.h"

#include "FileExporter.h"
#include "FileParser.h"
#include "Layout.h"
#include "Log.h"
#include "ReportTable.h"
#include "String.h"

namespace Backend
{

namespace
{

// The header columns carry no report label, because writeReport builds the title lines itself.
constexpr Column<FA790> kHeader[] = {
    {{"messageId", Kind::Text, 5}, &FA790::messageId},
    {{"messageVer", Kind::Char, 1}, &FA790::messageVer},
    {{"messageRev", Kind::Char, 1}, &FA790::messageRev},
    {{"applyDate", Kind::Text, 14}, &FA790::applyDate},
    {{"totalDataCnt", Kind::Int, 2}, &FA790::totalDataCnt},
    {{nullptr, Kind::Zero, 1}},
};
constexpr Layout<FA790> kHeaderLayout(kHeader);
static_assert(kHeaderLayout.size() == 24, "the header is 24 bytes");

using R = FA790::Record;

constexpr Column<R> kRecord[] = {
    {{"languageCode", Kind::Text, 2}, &R::languageCode},
    {{"messageCode", Kind::Text, 10}, &R::messageCode},
    {{"message", Kind::TextUtf8, 100}, &R::message},
    {{nullptr, Kind::Zero, 1}},
};
constexpr Layout<R> kRecordLayout(kRecord);
static_assert(kRecordLayout.size() == 113, "a message is 113 bytes");

// The head is the literal line below, shorter than its rule; the message is the open last column.
constexpr ReportTable<R>::Cell kCells[] = {
    {nullptr, 10, kRecord[0]},
    {nullptr, 10, kRecord[1]},
    {nullptr, 0, kRecord[2]},
};
constexpr ReportTable<R> kReport("|  # | Language   | Code       | Message", 84, 2, kCells,
                                 " Total Entries : ");

} // namespace

FA790::FA790(const std::string& path) : OperatingFile(path, "Multi-language information") {}

nlohmann::ordered_json FA790::toJson() const
{
    return jsonWithRecords();
}

// Starts from the base members and adds only applyDate and totalDataCnt, so messageId, messageVer
// and messageRev do not appear in the JSON.
nlohmann::ordered_json FA790::jsonHead() const
{
    nlohmann::ordered_json json = OperatingFile::toJson();
    json["applyDate"] = applyDate;
    json["totalDataCnt"] = totalDataCnt;
    return json;
}

std::vector<JsonText::Written> FA790::writtenMembers(File& copy) const
{
    // With no records, "data" is left out entirely rather than written as an empty list.
    if (records.count == 0)
        return {};
    return {kRecordLayout.written("data", copy, records)};
}

void FA790::load()
{
    kHeaderLayout.read(*this, File::read(kHeaderLayout.size()));
    // This must follow the header read, because the count it uses comes from that read. With a
    // totalDataCnt of 3, the messages cover the 339 bytes that follow the header.
    records = kRecordLayout.locate(*this, totalDataCnt);
}

bool FA790::writeReport(const std::string& path) const
{
    Log::info("[FileExporter] Exporting FA790 to : %s", String::printableName(path).c_str());
    return FileExporter::writeFromCopy(
        path, *this,
        [this](std::ostream& out, File& copy)
        {
            std::vector<std::string> title =
                FileExporter::messageTitle(description, messageId, messageVer, messageRev, applyDate);
            title.push_back(String::format(" # of Records    : %d", totalDataCnt));
            FileExporter::writeTitle(out, title);
            kReport.write(out, kRecordLayout, copy, records);
        });
}

std::shared_ptr<FA790> FileParser::parseFA790(const std::string& path)
{
    return read<FA790>("FA790", path);
}

bool FileExporter::exportFA790(const std::string& path, std::shared_ptr<FA790> file)
{
    // An empty pointer gives false without creating anything at the path.
    return file && file->writeReport(path);
}

} // namespace Backend
