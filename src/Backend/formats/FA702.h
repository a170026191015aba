#pragma once

#include "Section.h"
#include "SectionRecord.h"

#include <cstdint>
#include <string>

namespace Backend
{

// A product of the fare policy framework (its first section, 194-byte records): the card issuer
// data it carries, its place in the fare structure, its pass, price and zones, and the flags and
// limits of its benefit, anonymous-card, menu and group-pass use.
class FA702 : public SectionRecord<FA702>
{
public:
    FA702();

    // The products section: its code, report texts and record layout.
    static const Section<FA702>& section();

    std::string cardPrefix;
    std::string issuerName;
    std::string reloadFeeRate;
    uint32_t reloadFeeAmount = 0;
    std::string refundFeeRate;
    uint32_t refundFeeAmount = 0;
    uint32_t penaltyAmount = 0;
    uint8_t controlCode = 0;
    std::string regionId;
    std::string agencyId;
    std::string prodGroupId;
    std::string prodDetailId;
    std::string passType;
    std::string passName;
    std::string passTimeUnit;
    std::string prodAllowDays;
    std::string prodAllowMin;
    std::string discountCode;
    std::string allowedTrips;
    std::string expiryPeriod;
    uint32_t unitPrice = 0;
    std::string zoneType;
    std::string allowedZones;
    std::string fromZoneId;
    std::string toZoneId;
    std::string applyDate;
    std::string allowedSpecialLineType;
    std::string allowedTransType;
    std::string saleUnitType;
    std::string roundTripLimitTime;
    bool benefitProduct = false;
    std::string benefitProductBonus;
    bool passAnonymousCard = false;
    bool titPassMenuDisplay = false;
    bool titPassReplace = false;
    std::string psccsAllowedZones;
    bool acimPassMenuDisplay = false;
    int32_t psccsPassAllowedTime = 0;
    int32_t countPassAllowedTime = 0;
    bool groupPass = false;
    int32_t groupPassMinNumber = 0;
    int32_t groupPassMaxNumber = 0;
    int32_t groupPassDiscountRate = 0;
};

} // namespace Backend
