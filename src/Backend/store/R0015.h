#pragma once

#include "Message.h"

#include <string>

namespace Backend
{

// Request for the next chunk of a card blacklist ("R0015"); fileClass "1" asks
// for the fixed blacklist, "3" for the variable one.
class R0015 : public Message
{
public:
    R0015();

    Buffer serialize() const override;
    std::string toString() const override;

    std::string servAcctId;
    std::string samId;
    std::string fileClass;
    std::string newReqYn;
    std::string lastRcvVer;
    std::string lastRcvNum;
};

} // namespace Backend
