#pragma once

#include "OperatingFile.h"

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace Backend
{

// What the header-and-records files (FA605, FA606, FA607, FA612) share: a 63-byte header that
// ends with the record count, the version id taken from that header, the frame of the JSON form
// and the report's title block. HeaderRecords<R> adds the records of one kind.
//
// The header's fields are kept in `header` under their own names; a member named versionId (or
// createDate) could not stand beside the functions of File that carry the same names.
class HeaderRecordsFile : public OperatingFile
{
public:
    struct Header
    {
        std::string messageId;
        char messageVer = 0;
        char messageRev = 0;
        char encryptionCode = 0;
        char crcCheckCode = 0;
        std::string createDate;
        std::string deviceId;
        std::string versionId;
        std::string adptDate;
        uint32_t recordCount = 0;
    };

    HeaderRecordsFile(const std::string& path, const char* code, const std::string& description);

    // The header's version id, not the file name's field: the store keeps versions apart by it.
    std::string versionId() const override;
    const char* code() const { return m_code; }

    Header header;

protected:
    // Reads the header from the start of the open file.
    void loadHeader();
    // OperatingFile::toJson with the header's "createDate", "adptDate", "deviceId" and "versionId".
    nlohmann::ordered_json jsonFrame() const;
    // The report: log line, title block, then the kind's table.
    bool writeReport(const std::string& path,
                     const std::function<void(std::ostream&, File& copy)>& table) const;

private:
    const char* m_code;
};

} // namespace Backend
