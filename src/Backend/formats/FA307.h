#pragma once

#include "CardBlacklist.h"

namespace Backend
{

// The card blacklist.
class FA307 : public CardBlacklist
{
public:
    explicit FA307(const std::string& path) : CardBlacklist(path, "FA307", "Card Blacklist") {}
};

} // namespace Backend
