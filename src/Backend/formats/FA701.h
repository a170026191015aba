#pragma once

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

    // Reads the header and the four sections from the open file.
    void load();
    // Writes the text report; true when it was written completely.
    bool writeReport(const std::string& path) const;

    // The fields of the file's header (Header).
    std::string messageId;
    char messageVer = 0;
    char messageRev = 0;
    std::string applyDate;
    std::vector<std::shared_ptr<FA702>> fa702;
    std::vector<std::shared_ptr<FA703>> fa703;
    std::vector<std::shared_ptr<FA704>> fa704;
    std::vector<std::shared_ptr<FA706>> fa706;

protected:
    // toJson() without the sections.
    nlohmann::ordered_json jsonHead() const override;
    // The sections that hold records, each written record by record.
    std::vector<JsonText::Written> writtenMembers() const override;
};

} // namespace Backend
