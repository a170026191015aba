/*
 * Reads and reports the fare policy framework. load() takes the 24-byte header through
 * FileParser::readFA701Header, then has each of the four section tables locate its records, so
 * only extents are kept. JSON and the report read the records later from a copy of the file,
 * section by section in the same fixed order.
 */
#include "FA701.h"

#include "FA702.h"
#include "FA703.h"
#include "FA704.h"
#include "FA706.h"
#include "FileExporter.h"
#include "FileParser.h"
#include "Log.h"
#include "String.h"

namespace Backend
{

namespace
{

using Header = FA701::Header;

// Widths 5+1+1+14+2+1 give 24 bytes; the version and revision are single characters, and the last
// three bytes are dropped.
constexpr Column<Header> kHeader[] = {
    {{"messageId", Kind::Text, 5}, &Header::messageId},
    {{"messageVer", Kind::Char, 1}, &Header::messageVer},
    {{"messageRev", Kind::Char, 1}, &Header::messageRev},
    {{"applyDate", Kind::Text, 14}, &Header::applyDate},
    {{nullptr, Kind::Zero, 2}},
    {{nullptr, Kind::Zero, 1}},
};
constexpr Layout<Header> kHeaderLayout(kHeader);
static_assert(kHeaderLayout.size() == 24, "the header is 24 bytes");

// The section's records under its code, read from the copy record by record; nothing for a
// section without records.
template <class T>
void addWritten(std::vector<JsonText::Written>& members, File& copy, const RecordExtent& records)
{
    // A section with a zero count adds no member, so its key is left out of the JSON rather than
    // written empty.
    if (records.count > 0)
        members.push_back(T::section().layout.written(T::section().code, copy, records));
}

} // namespace

FA701::FA701(const std::string& path) : OperatingFile(path, "Fare Policy Framework") {}

FA701::~FA701() = default;

std::string FA701::versionId() const
{
    return applyDate;
}

// Adds applyDate after the base members; the sections are appended through writtenMembers.
nlohmann::ordered_json FA701::jsonHead() const
{
    nlohmann::ordered_json json = OperatingFile::toJson();
    json["applyDate"] = applyDate;
    return json;
}

std::vector<JsonText::Written> FA701::writtenMembers(File& copy) const
{
    std::vector<JsonText::Written> members;
    addWritten<FA702>(members, copy, fa702);
    addWritten<FA703>(members, copy, fa703);
    addWritten<FA704>(members, copy, fa704);
    addWritten<FA706>(members, copy, fa706);
    return members;
}

nlohmann::ordered_json FA701::toJson() const
{
    return jsonWithRecords();
}

// Copies the header fields, then locates the sections in the order they lie in the file, keeping
// each one's extent rather than its records.
void FA701::load()
{
    Header header = FileParser::readFA701Header(*this);
    messageId = std::move(header.messageId);
    messageVer = header.messageVer;
    messageRev = header.messageRev;
    applyDate = std::move(header.applyDate);
    fa702 = FA702::section().locate(*this);
    fa703 = FA703::section().locate(*this);
    fa704 = FA704::section().locate(*this);
    fa706 = FA706::section().locate(*this);
}

bool FA701::writeReport(const std::string& path) const
{
    Log::info("[FileExporter] Exporting FA701 to : %s", String::printableName(path).c_str());
    return FileExporter::writeFromCopy(
        path, *this,
        [this](std::ostream& out, File& copy)
        {
            FileExporter::writeTitle(
                out, FileExporter::messageTitle(description, messageId, messageVer, messageRev, applyDate));
            // The sections print in file order, each reading its records from the copy at the
            // extent load() kept.
            FA702::section().write(out, copy, fa702);
            FA703::section().write(out, copy, fa703);
            FA704::section().write(out, copy, fa704);
            FA706::section().write(out, copy, fa706);
        });
}

// Reads kHeaderLayout.size() bytes, that is 24, from the file and fills a fresh Header from them.
FA701::Header FileParser::readFA701Header(File& file)
{
    Header header;
    kHeaderLayout.read(header, file.read(kHeaderLayout.size()));
    return header;
}

std::shared_ptr<FA701> FileParser::parseFA701(const std::string& path)
{
    return read<FA701>("FA701", path);
}

bool FileExporter::exportFA701(const std::string& path, std::shared_ptr<FA701> file)
{
    return file && file->writeReport(path);
}

} // namespace Backend
