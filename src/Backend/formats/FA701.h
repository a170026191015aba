#pragma once

#include "Layout.h"
#include "OperatingFile.h"

#include <memory>
#include <string>
#include <vector>

namespace Backend
{

class FA702;
class FA703;
class FA704;
class FA706;

// The fare policy framework: a 24-byte header, then four sections in a fixed order, each a
// section header with its record count and that many records: products (FA702), card issuers
// (FA703), card media (FA704) and product names (FA706). Its versionId() is the apply date.
// It keeps where each section's records lie in its copy; they are read from there when asked for.
class FA701 : public OperatingFile
{
public:
    // The kept fields of the file's 24-byte header.
    struct Header
    {
        std::string messageId;
        char messageVer = 0;
        char messageRev = 0;
        std::string applyDate;
    };

    explicit FA701(const std::string& path);
    ~FA701() override;

    std::string versionId() const override;
    // The base members, "applyDate", then "FA702", "FA703", "FA704" and "FA706" as far as their
    // sections hold records.
    nlohmann::ordered_json toJson() const override;

    // Reads the header and the four section headers from the open file.
    void load();
    // Writes the text report; true when it was written completely.
    bool writeReport(const std::string& path) const;

    // The fields of the file's header (Header).
    std::string messageId;
    char messageVer = 0;
    char messageRev = 0;
    std::string applyDate;
    // Where the records of each section lie in the copy (as far as they begin in the file).
    RecordExtent fa702;
    RecordExtent fa703;
    RecordExtent fa704;
    RecordExtent fa706;

protected:
    // toJson() without the sections.
    nlohmann::ordered_json jsonHead() const override;
    // The sections that hold records, each written record by record.
    std::vector<JsonText::Written> writtenMembers(File& copy) const override;
};

} // namespace Backend
