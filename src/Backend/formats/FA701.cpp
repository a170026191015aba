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

// The section's records under its code; no key for a section without records.
template <class T>
void addSection(nlohmann::ordered_json& json, const std::vector<std::shared_ptr<T>>& records)
{
    if (records.empty())
        return;
    nlohmann::ordered_json& array = json[T::section().code];
    for (const auto& record : records)
        array.push_back(record->toJson());
}

// The section's records under its code, written record by record; nothing for a section
// without records.
template <class T>
void addWritten(std::vector<JsonText::Written>& members, const std::vector<std::shared_ptr<T>>& records)
{
    if (!records.empty())
        members.push_back(T::section().layout.written(T::section().code, records));
}

} // namespace

FA701::FA701(const std::string& path) : OperatingFile(path, "Fare Policy Framework") {}

FA701::~FA701() = default;

std::string FA701::versionId() const
{
    return applyDate;
}

nlohmann::ordered_json FA701::jsonHead() const
{
    nlohmann::ordered_json json = OperatingFile::toJson();
    json["applyDate"] = applyDate;
    return json;
}

std::vector<JsonText::Written> FA701::writtenMembers() const
{
    std::vector<JsonText::Written> members;
    addWritten(members, fa702);
    addWritten(members, fa703);
    addWritten(members, fa704);
    addWritten(members, fa706);
    return members;
}

nlohmann::ordered_json FA701::toJson() const
{
    nlohmann::ordered_json json = jsonHead();
    addSection(json, fa702);
    addSection(json, fa703);
    addSection(json, fa704);
    addSection(json, fa706);
    return json;
}

void FA701::load()
{
    Header header = FileParser::readFA701Header(*this);
    messageId = std::move(header.messageId);
    messageVer = header.messageVer;
    messageRev = header.messageRev;
    applyDate = std::move(header.applyDate);
    fa702 = FileParser::readFA702(*this);
    fa703 = FileParser::readFA703(*this);
    fa704 = FileParser::readFA704(*this);
    fa706 = FileParser::readFA706(*this);
}

bool FA701::writeReport(const std::string& path) const
{
    Log::info("[FileExporter] Exporting FA701 to : %s", String::printableName(path).c_str());
    std::ofstream out = FileExporter::openFile(path);
    if (!out)
        return false;
    FileExporter::writeTitle(out, {
                                      String::format(" Description     : %s", description.c_str()),
                                      String::format(" Message ID      : %s", messageId.c_str()),
                                      String::format(" Message Ver     : %c", messageVer),
                                      String::format(" Message Rev     : %c", messageRev),
                                      String::format(" Apply Date      : %s", applyDate.c_str()),
                                  });
    FileExporter::writeFA702(out, fa702);
    FileExporter::writeFA703(out, fa703);
    FileExporter::writeFA704(out, fa704);
    FileExporter::writeFA706(out, fa706);
    return FileExporter::finish(out);
}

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
