#pragma once

#include "HeaderRecords.h"

#include <cstdint>
#include <string>

namespace Backend
{

// One fare of a fare set: a product group and detail, a discount code and a range of stages,
// with its sale price.
struct FareSetRecord
{
    std::string fareSetId;
    std::string prodGroupId;
    std::string prodDetailId;
    std::string discntCd;
    std::string beginStageCd;
    std::string endStageCd;
    uint32_t salePrc = 0;
};

// The fare set: a header-and-records file of 24-byte fares.
class FA605 : public HeaderRecords<FareSetRecord>
{
public:
    using Record = FareSetRecord;

    explicit FA605(const std::string& path);
};

} // namespace Backend
