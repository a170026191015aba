#pragma once

#include "Section.h"
#include "SectionRecord.h"

#include <cstdint>
#include <string>

namespace Backend
{

// A card medium of the fare policy framework (its third section, 120-byte records): a card
// product with its name, sale price, apply date, card class and two control bytes.
class FA704 : public SectionRecord<FA704>
{
public:
    FA704();

    // The card media section: its code, report texts and record layout.
    static const Section<FA704>& section();

    std::string productId;
    std::string productName;
    uint32_t salePrice = 0;
    std::string applyDate;
    std::string cardClass;
    uint8_t cardSaleControl = 0;
    uint8_t anonReducedProfileValid = 0;
};

} // namespace Backend
