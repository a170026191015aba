#pragma once

#include "Message.h"

#include <string>

namespace Backend
{

// Request for the next chunk of an operating file ("R0016"). The members are
// written into the payload each time the request is serialized, so one object
// serves a whole download.
class R0016 : public Message
{
public:
    R0016();

    Buffer serialize() const override;
    std::string toString() const override;

    std::string servAcctId;
    std::string samId;
    std::string fileLnkItemId;
    std::string verClassCd;
    std::string newReqYn;
    std::string lastRcvVer;
    std::string lastRcvNum;
};

} // namespace Backend
