#pragma once

#include "DownloadLayout.h"
#include "Message.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// Reply carrying one chunk of a card blacklist ("R2015"). Every deserialize
// overwrites all members and leaves exactly one record, the chunk just read.
class R2015 : public Message
{
public:
    using Record = DownloadLayout::ChunkRecord;

    R2015();

    void deserialize(const Buffer& body) override;
    std::string toString() const override;

    std::string servAcctId;
    std::string samId;
    int responseCd = 0;
    std::string responseMsg;
    std::string responseDate;
    std::string fileClass;
    std::string spare;
    std::string fileName;
    std::string createDate;
    std::string versionId;
    std::string adptDate;
    int totCnt = 0;
    std::string downloadControl;
    std::vector<Record> records;
};

} // namespace Backend
