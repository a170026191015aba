#pragma once

#include "CardBlacklist.h"

namespace Backend
{

// The variable card blacklist: the layout of FA307 under its own code and description.
class FA308 : public CardBlacklist
{
public:
    explicit FA308(const std::string& path) : CardBlacklist(path, "FA308", "Variable Card Blacklist") {}
};

} // namespace Backend
