#pragma once

#include "File.h"
#include "JsonText.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

// A parsed operating file: a File opened for reading, with the description of
// its kind, a JSON form and a one-line text form. The classes of each kind
// derive from it and add their parsed contents; after parsing an object is
// only read, through const operations, from any thread.
class OperatingFile : public File
{
public:
    OperatingFile(const std::string& path, const std::string& description);
    ~OperatingFile() override = default;

    // "fileId", "description", "versionId", "filename", "path", in this order.
    virtual nlohmann::ordered_json toJson() const;
    // "<fileId> (<description>)".
    virtual std::string toString() const;
    // The text of toJson(), its keys in insertion order or sorted: the small members of jsonHead()
    // and then the records of writtenMembers(), written one by one, never built as JSON values.
    void writeJson(JsonText& out, bool sortedKeys) const;

    std::string description;

protected:
    // toJson() without the members that hold the records; all of it by default.
    virtual nlohmann::ordered_json jsonHead() const { return toJson(); }
    // The members of toJson() that jsonHead() leaves out, in their order, each written as text.
    virtual std::vector<JsonText::Written> writtenMembers() const { return {}; }

    // A part of another file, named by the path (a record of a section): nothing is opened.
    struct Unopened
    {
    };
    OperatingFile(const std::string& path, const std::string& description, Unopened);
};
