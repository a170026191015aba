#pragma once

#include "Section.h"
#include "SectionRecord.h"

#include <cstdint>
#include <string>

namespace Backend
{

// A card issuer of the fare policy framework (its second section, 115-byte records), by card
// prefix: fee rates and amounts, base fare, reload and refund limits, maximum balance, apply date
// and expiry period.
class FA703 : public SectionRecord<FA703>
{
public:
    FA703();

    // The card issuer section: its code, report texts and record layout.
    static const Section<FA703>& section();

    std::string cardPrefix;
    std::string issuerName;
    std::string reloadFeeRate;
    uint32_t reloadFeeAmount = 0;
    std::string refundFeeRate;
    uint32_t refundFeeAmount = 0;
    uint32_t penaltyAmount = 0;
    std::string purchaseFeeRate;
    uint8_t controlCode = 0;
    uint32_t baseFare = 0;
    uint32_t maxReloadAmount = 0;
    uint32_t minReloadAmount = 0;
    uint32_t reloadUnitsAmount = 0;
    uint32_t cardMaxBalanace = 0;
    uint32_t maxRefundAmount = 0;
    std::string applyDate;
    std::string expiryPeriod;
};

} // namespace Backend
