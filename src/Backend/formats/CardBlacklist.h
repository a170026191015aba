#pragma once

#include "Layout.h"
#include "OperatingFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Backend
{

// A card blacklist (FA307, FA308): a 32-byte header and card entries up to the end of the file.
// The entries take one of two forms, chosen by the file name alone: when the part of the name
// after its first '.' is "300111", 8 bytes (a 7-byte card id as hex and a flag byte), otherwise
// 5 bytes (a little-endian card number and a flag byte). Bit 7 of the flag byte marks the card
// as blacklisted. Nothing in the file is checked.
//
// The object keeps where the entries lie in its copy, not the entries: its JSON text and its
// report read them from the copy card by card, so a blacklist of millions of cards costs no memory
// for them.
//
// Its fileId() is the whole file name and its versionId() the header's version, so the store
// keeps the versions of one blacklist apart by their content.
class CardBlacklist : public OperatingFile
{
public:
    struct Record
    {
        std::string cardId;
        bool blacklisted = false;
    };

    // The kind's code ("FA307") names it in the log and the report.
    CardBlacklist(const std::string& path, const char* code, const std::string& description);

    std::string fileId() const override;
    std::string versionId() const override;
    nlohmann::ordered_json toJson() const override;

    // The file name after its first '.'; the whole name when it has none.
    std::string prefix() const;
    const char* code() const { return m_code; }

    // Reads the header from the open file and finds the entries up to its end.
    void load();
    // Writes the text report; true when it was written completely.
    bool writeReport(const std::string& path) const;

    uint32_t identifier = 0;
    uint8_t logicVersion = 0;
    std::string version;
    // Where the entries lie in the copy: up to its end.
    RecordExtent records;

protected:
    // toJson() without "data".
    nlohmann::ordered_json jsonHead() const override;
    // "data", written card by card.
    std::vector<JsonText::Written> writtenMembers(File& copy) const override;

private:
    const char* m_code;
    // Whether the entries are 8-byte card ids (the name's "300111" form), not card numbers.
    bool m_cardIds = false;
};

} // namespace Backend
