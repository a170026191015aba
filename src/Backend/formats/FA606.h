#pragma once

#include "HeaderRecords.h"

#include <cstdint>
#include <string>

namespace Backend
{

// One passenger profile: its code, group and identification code, the profile's and the group's
// names, and the age range it covers.
struct ProfileRecord
{
    std::string profileCd;
    std::string profileGroupCd;
    std::string profileIdentfctnCd;
    std::string profileNm;
    std::string profileGroupNm;
    uint32_t beginAge = 0;
    uint32_t endAge = 0;
};

// The profile parameters: a header-and-records file of 152-byte profiles.
class FA606 : public HeaderRecords<ProfileRecord>
{
public:
    using Record = ProfileRecord;

    explicit FA606(const std::string& path);
};

} // namespace Backend
