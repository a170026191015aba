#pragma once

#include "Layout.h"
#include "OperatingFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// Multi-language texts: a 24-byte header that announces the number of records, then that many
// 113-byte messages, each a language code, a message code and the message in UTF-8. It keeps where
// the messages lie in its copy; they are read from there when asked for.
class FA790 : public OperatingFile
{
public:
    struct Record
    {
        std::string languageCode;
        std::string messageCode;
        std::string message;
    };

    explicit FA790(const std::string& path);

    // The base members, "applyDate", "totalDataCnt", and "data" when there are records.
    nlohmann::ordered_json toJson() const override;

    // Reads the header from the open file and finds the counted records.
    void load();
    // Writes the text report; true when it was written completely.
    bool writeReport(const std::string& path) const;

    std::string messageId;
    char messageVer = 0;
    char messageRev = 0;
    std::string applyDate;
    uint16_t totalDataCnt = 0;
    // Where the messages lie in the copy (as far as they begin in the file).
    RecordExtent records;

protected:
    // toJson() without "data".
    nlohmann::ordered_json jsonHead() const override;
    // "data" when there are records, written record by record.
    std::vector<JsonText::Written> writtenMembers(File& copy) const override;
};

} // namespace Backend
