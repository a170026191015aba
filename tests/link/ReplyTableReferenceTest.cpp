// The documented table of the replies, taken at its word: every reply code that the parser
// decodes has its row, and each row lists the members of its layout in wire order, each with how
// it is read and its width, and the bytes between them that are not read, so that the table
// cannot drift from the layouts the parser reads.

#include "LayoutCells.h"
#include "MessageParser.h"
#include "ReplyLayouts.h"
#include "TableCells.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace Backend::ReplyLayouts;
using Backend::Kind;
using Backend::MessageParser;

namespace
{

// The document path is resolved from this source file's own location, so the test does not depend
// on the working directory.
const std::string kDocument =
    Utils::combinePath(Utils::getPathFromFilepath(__FILE__), "../../docs/back-office-link.md");
const char* const kSection = "## Replies";

// How a row is read, in the words of the table; the width follows.
std::string reading(const Row& r)
{
    // An enciphered row is described as such whatever its kind; kinds not listed get no prefix and
    // show only the width.
    if (r.hook == Hook::Decrypt)
        return "enciphered, ";
    switch (r.field.kind)
    {
    case Kind::Hex:
        return "hex, ";
    case Kind::Int:
        return "number, ";
    case Kind::Dec:
        return "number in decimal, ";
    case Kind::Date:
        return "date, ";
    default:
        return "";
    }
}

std::string quoted(const char* name)
{
    return std::string("`") + name + "`";
}

// The entries of a layout as the table lists them.
std::vector<std::string> layoutEntries(const Layout& layout)
{
    // Entries are gathered in wire order, main rows first and record rows after them, so they can
    // be compared one for one with the entries parsed from the table cell.
    layoutcells::EntryList entries("unread");
    const char* lastMember = nullptr;
    const auto rows = [&](const Row* table, size_t count, bool record)
    {
        for (size_t i = 0; i < count; ++i)
        {
            const Row& r = table[i];
            // Record rows are grouped under "records", rows tied to an item index under data[i],
            // and the rest under params.
            const std::string group = record        ? "records"
                                      : r.item >= 0 ? "data[" + std::to_string(r.item) + "]"
                                                    : "params";
            // A count row has no name of its own, an unnamed row is bytes that are skipped, and a
            // length row is listed with the name of the member before it.
            if (r.hook == Hook::Count)
                entries.member(group, "the record count (number, " + std::to_string(r.field.size()) + ")");
            else if (r.field.name == nullptr)
                entries.skipped(group, r.field.size());
            else if (r.hook == Hook::Length)
                entries.member(group, quoted(r.field.name) + " (hex, " + quoted(lastMember) + ")");
            else
                entries.member(group, quoted(r.field.name) + " (" + reading(r) +
                                          std::to_string(r.field.size()) + ")");
            // A password row is followed by entries for the hash and salt derived from it, which
            // carry no width of their own.
            if (r.hook == Hook::Password)
            {
                entries.member(group, quoted(PasswordHash));
                entries.member(group, quoted(PasswordSalt));
            }
            // lastMember is updated only after the row is listed, so a Length row points at the
            // previous named member rather than at itself.
            if (r.field.name != nullptr)
                lastMember = r.field.name;
        }
    };
    rows(layout.rows, layout.rowCount, false);
    if (layout.record != nullptr)
        rows(layout.record, layout.recordRows, true);
    return entries.entries();
}

struct DocumentedReply
{
    std::vector<std::string> codes;
    std::vector<std::string> entries;
};

std::vector<DocumentedReply> documentedReplies()
{
    std::vector<DocumentedReply> replies;
    // Rows come from the table under kSection whose header starts with "| Reply |".
    for (const std::string& line : layoutcells::tableRows(kDocument, kSection, "| Reply |"))
    {
        const std::vector<std::string> cell = tableCells(line);
        // Rows with fewer than two cells carry no layout and are skipped.
        if (cell.size() < 2)
            continue;
        DocumentedReply reply;
        for (const std::string& code : layoutcells::splitOutside(cell[0], ", "))
            reply.codes.push_back(code.size() > 2 ? code.substr(1, code.size() - 2) : code);
        reply.entries = layoutcells::cellEntries(cell[1]);
        replies.push_back(reply);
    }
    return replies;
}

// Problems are gathered into one string, so a single failure lists every missing, extra and
// repeated code at once.
TEST(ReplyTableReferenceTest, EveryReplyThatTheParserDecodesHasOneRow)
{
    std::map<std::string, int> rows;
    for (const DocumentedReply& reply : documentedReplies())
    {
        for (const std::string& code : reply.codes)
            ++rows[code];
    }
    // An empty map means the table was not found, which would otherwise let every check below pass
    // with nothing to compare.
    ASSERT_FALSE(rows.empty()) << "no table under \"" << kSection << "\" in " << kDocument;
    std::string wrong;
    for (const auto& handler : MessageParser::m_handlers)
    {
        if (rows.count(handler.first) == 0)
            wrong += "\n  decoded, missing from the table: " + handler.first;
    }
    for (const auto& row : rows)
    {
        if (MessageParser::m_handlers.count(row.first) == 0)
            wrong += "\n  in the table, not decoded: " + row.first;
        else if (row.second > 1)
            wrong += "\n  in " + std::to_string(row.second) + " rows: " + row.first;
    }
    EXPECT_EQ(wrong, "");
}

TEST(ReplyTableReferenceTest, EachRowListsTheMembersOfItsLayoutWithTheirWidths)
{
    const std::vector<DocumentedReply> replies = documentedReplies();
    ASSERT_FALSE(replies.empty()) << "no table under \"" << kSection << "\" in " << kDocument;
    for (const DocumentedReply& reply : replies)
    {
        for (const std::string& code : reply.codes)
        {
            const Layout* layout = layoutOf(code);
            if (layout == nullptr)
                continue; // named by the test above
            const std::vector<std::string> expected = layoutEntries(*layout);
            // On a mismatch the layout's own entries are printed in cell form, ready to be put
            // into the row.
            EXPECT_EQ(layoutcells::differences(expected, reply.entries), "") << code << ": the layout reads\n"
                                                                             << layoutcells::cellOf(expected);
        }
    }
}

} // namespace
