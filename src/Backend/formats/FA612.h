#pragma once

#include "HeaderRecords.h"

#include <string>

namespace Backend
{

// One suburban station: region, transport codes, agency, id, names, IP address, line, zone,
// stage, device and fare organisation. Every field is text.
struct StationRecord
{
    std::string regionId;
    std::string trffmeanGroupCd;
    std::string trffmeanCd;
    std::string agencyId;
    std::string stationId;
    std::string stationNm;
    std::string enStationNm;
    std::string ipAdres;
    std::string lineId;
    std::string zoneCd;
    std::string stageCd;
    std::string deviceId;
    std::string fareOrgId;
};

// The suburban stations: a header-and-records file of 278-byte stations.
class FA612 : public HeaderRecords<StationRecord>
{
public:
    using Record = StationRecord;

    explicit FA612(const std::string& path);
};

} // namespace Backend
