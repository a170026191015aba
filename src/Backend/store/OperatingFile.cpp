#include "OperatingFile.h"

#include "String.h"

OperatingFile::OperatingFile(const std::string& path, const std::string& description)
    : File(path, File::Read), description(description)
{
}

OperatingFile::OperatingFile(const std::string& path, const std::string& description, Unopened)
    : File(path), description(description)
{
}

nlohmann::ordered_json OperatingFile::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["fileId"] = fileId();
    json["description"] = description;
    json["versionId"] = versionId();
    json["filename"] = filename();
    json["path"] = path();
    return json;
}

std::string OperatingFile::toString() const
{
    return String::format("%s (%s)", fileId().c_str(), description.c_str());
}

void OperatingFile::writeJson(JsonText& out, bool sortedKeys) const
{
    out.appendObject(jsonHead(), writtenMembers(), sortedKeys);
}
