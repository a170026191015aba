#pragma once

#include "HeaderRecords.h"

#include <string>

namespace Backend
{

// One detail of a discount profile. Every field is text, the rate and the ages included.
struct DiscountRecord
{
    std::string discntProfileCd;
    std::string discntProfileNm;
    std::string discntProfileNmCd;
    std::string discntProfileDetailCd;
    std::string discntProfileDetailNm;
    std::string discntProfileDetailNmCd;
    std::string fareOrgId;
    std::string discntCd;
    std::string discntRate;
    std::string beginAge;
    std::string endAge;
    std::string discntMultiInfo;
    std::string RFU;
    std::string prsnlznTrgetYn;
    std::string mltpReloadPosblYn;
    std::string useYn;
};

// The discounts: a header-and-records file of 241-byte discount details.
class FA607 : public HeaderRecords<DiscountRecord>
{
public:
    using Record = DiscountRecord;

    explicit FA607(const std::string& path);
};

} // namespace Backend
