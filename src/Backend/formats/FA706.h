#pragma once

#include "Section.h"
#include "SectionRecord.h"

#include <string>

namespace Backend
{

// A product name of the fare policy framework (its fourth section, 332-byte records): per agency,
// pass type, product group and product detail, the short and full names with their name codes,
// and whether the product is in use.
class FA706 : public SectionRecord<FA706>
{
public:
    FA706();

    // The product name section: its code, report texts and record layout.
    static const Section<FA706>& section();

    std::string agencyId;
    std::string passType;
    std::string passTypeShortName;
    std::string passTypeFullNameCode;
    std::string prodGroupId;
    std::string productGroupName;
    std::string productGroupFullNameCode;
    std::string prodDetailId;
    std::string prodDetailName;
    std::string prodDetailFullNameCode;
    std::string passName;
    std::string passFullName;
    bool useYesNo = false;
};

} // namespace Backend
