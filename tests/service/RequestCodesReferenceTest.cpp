// The documented table of the "send" request codes, taken at its word: every code that the
// request builder makes has its row, each row's parameters are exactly those the builder needs,
// of the kinds the row gives, in the order and with the widths of the code's layouts, its
// endpoint is the one the back-office facade routes the code to, and its reply is one the link
// decodes, so the table cannot drift from the code.

#include "Backend/link/Manager.h"

#include "Helpers.h"
#include "LayoutCells.h"
#include "LogCapture.h"
#include "Message.h"
#include "MessageBuilder.h"
#include "MessageParser.h"
#include "RequestLayouts.h"
#include "ServiceFixture.h"
#include "TableCells.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

using namespace servicetest;
using Backend::MessageBuilder;
using nlohmann::json;

namespace
{

const std::string kReference =
    Utils::combinePath(Utils::getPathFromFilepath(__FILE__), "../../docs/operator-reference.md");
const char* const kSection = "## Requests to the back office";

// How a parameter is to be given: text, text of hexadecimal digits, or a number.
enum class Type
{
    Text,
    Hex,
    Number,
};

struct Param
{
    std::string name;
    Type type;
};

// The members of each element of "data": records of a binary list take the types their row
// gives, items of an XML list take any JSON value. Entries are the row's whole layout cell.
struct Row
{
    std::string code, endpoint, reply;
    std::vector<Param> params, elements;
    bool hasData = false, anyValue = false;
    std::vector<std::string> entries;
};

std::string unquoted(const std::string& cell)
{
    std::string text = cell;
    text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
    return text;
}

// The members of a group of a cell's entries that a request must give, of the kinds their
// brackets give: "`a` (10)", "`b` (hex, 8)", "`c` (number, 4)", "`d` (number in decimal, 2)".
// Members marked optional, and the bytes that come from no member ("2 zero bytes"), are none of
// them; a member listed twice is given once, as the stricter kind.
std::vector<Param> params(const std::vector<std::string>& entries, const std::string& group)
{
    std::vector<Param> found;
    const std::string prefix = group + ": `";
    for (const std::string& entry : entries)
    {
        if (entry.rfind(prefix, 0) != 0)
            continue;
        const size_t close = entry.find('`', prefix.size());
        const std::string name = entry.substr(prefix.size(), close - prefix.size());
        const std::string kind = entry.substr(close + 1);
        if (kind.rfind(" (optional", 0) == 0)
            continue;
        Type type = Type::Text;
        if (kind.rfind(" (hex", 0) == 0)
            type = Type::Hex;
        else if (kind.rfind(" (number", 0) == 0)
            type = Type::Number;
        const auto same =
            std::find_if(found.begin(), found.end(), [&](const Param& p) { return p.name == name; });
        if (same == found.end())
            found.push_back({name, type});
        else if (type == Type::Hex)
            same->type = type;
    }
    return found;
}

std::vector<Row> referenceRows()
{
    std::vector<Row> rows;
    for (const std::string& line : layoutcells::tableRows(kReference, kSection, "| Code | Endpoint |"))
    {
        const std::vector<std::string> cell = tableCells(line);
        if (cell.size() < 5)
            continue;
        Row row{unquoted(cell[0]), cell[1], unquoted(cell[2]), {}, {}, false, false, {}};
        row.entries = layoutcells::cellEntries(cell[4]);
        row.params = params(row.entries, "params");
        row.hasData = cell[4].find("; `data`: ") != std::string::npos;
        row.anyValue = cell[4].find("; `data`: items of ") != std::string::npos;
        row.elements = params(row.entries, row.anyValue ? "items" : "records");
        rows.push_back(row);
    }
    return rows;
}

// How a request field is written, in the words of the table; the width follows.
std::string writing(const Backend::RequestField& f)
{
    using Backend::Conversion;
    using Backend::Kind;
    switch (f.conversion)
    {
    case Conversion::Cipher:
        return "enciphered, ";
    case Conversion::NoDashes:
        return "date, ";
    case Conversion::Decimal:
        return "number in decimal, ";
    case Conversion::HexDigits:
        return "number in hex, ";
    case Conversion::ChangeNumber:
        return "NUL in front, ";
    case Conversion::Identity:
        // The hashes are filled with NUL characters to their width; the cipher text is not.
        if (std::string(f.field.name).rfind("hashed", 0) == 0)
            return "optional, NUL at the end, ";
        return f.field.kind == Kind::Hex ? "optional, hex, " : "optional, ";
    default:
        break;
    }
    switch (f.field.kind)
    {
    case Kind::Hex:
        return "hex, ";
    case Kind::Int:
        return "number, ";
    default:
        return "";
    }
}

// The entries of one layout of a request as the table lists them. The identity block is
// computed from "amka" and "pin", listed before its first field.
void addLayout(layoutcells::EntryList& entries, const Backend::RequestLayout& layout,
               const std::string& group)
{
    using Backend::Conversion;
    bool identity = false;
    for (const Backend::RequestField& f : layout)
    {
        const std::string width = std::to_string(f.field.size());
        if (f.conversion == Conversion::Identity && !identity)
        {
            identity = true;
            entries.member(group, (f.flags & Backend::IdentityRequired)
                                      ? "`amka` (unless both hashes are given)"
                                      : "`amka` (optional)");
            entries.member(group, "`pin` (optional)");
        }
        if (f.conversion == Conversion::Marker)
            entries.member(group, std::string("the letter ") + f.field.name);
        else if (f.conversion == Conversion::Count)
            entries.member(group, "the record count (number, " + width + ")");
        else if (f.field.kind == Backend::Kind::Zero)
            entries.skipped(group, f.field.size());
        else
            entries.member(group, "`" + std::string(f.field.name) + "` (" + writing(f) + width + ")");
    }
}

// The entries of a request code's layouts as the table lists them; an XML request's members
// have no width, as they are not cut.
std::vector<std::string> layoutEntries(const Backend::RequestShape& shape)
{
    layoutcells::EntryList entries("zero");
    if (shape.form == Backend::RequestShape::Xml)
    {
        for (const char* member : {"agencyId", "stationId", "deviceId"})
            entries.member("params", "`" + std::string(member) + "`");
        for (std::size_t i = 0; i < shape.itemCount; ++i)
            entries.member("items", "`" + std::string(shape.items[i]) + "`");
        return entries.entries();
    }
    addLayout(entries, shape.header, "params");
    if (shape.form == Backend::RequestShape::List)
        addLayout(entries, shape.record, "records");
    return entries.entries();
}

json value(Type type)
{
    return type == Type::Number ? json(1) : json("01");
}

json object(const std::vector<Param>& params)
{
    json made = json::object();
    for (const Param& p : params)
        made[p.name] = value(p.type);
    return made;
}

// The request that the row describes: every parameter it lists, and one element in "data".
json request(const Row& row)
{
    json made = object(row.params);
    if (row.hasData)
        made["data"] = json::array({object(row.elements)});
    return made;
}

// The builder's outcome: "" when it built the message, else the text of what it threw.
std::string built(const std::string& code, const json& request)
{
    try
    {
        return MessageBuilder::build(code, request) ? "" : "no message";
    }
    catch (const std::exception& e)
    {
        return std::string("threw: ") + e.what();
    }
}

// Every code of the builder's own table.
std::set<std::string> builderCodes()
{
    std::set<std::string> codes;
    for (const auto& handler : MessageBuilder::handlers())
        codes.insert(handler.first);
    return codes;
}

bool decoded(const std::string& reply)
{
    auto message = std::make_shared<Backend::Message>();
    message->setType(Backend::Message::BinaryResponse);
    message->setId(reply);
    return Backend::MessageParser::parse(message).contains("params");
}

class RequestCodesReferenceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        rows = referenceRows();
        ASSERT_FALSE(rows.empty()) << "no table under \"" << kSection << "\" in " << kReference;
        // The ciphered passwords need a usable key.
        Helpers::setOperatorPassKey("12345678");
    }

    void TearDown() override { Helpers::setOperatorPassKey(""); }

    std::vector<Row> rows;
};

TEST_F(RequestCodesReferenceTest, EveryCodeTheBuilderMakesHasOneRow)
{
    std::set<std::string> listed;
    std::string wrong;
    for (const Row& row : rows)
    {
        if (!listed.insert(row.code).second)
            wrong += "\n  in two rows: " + row.code;
    }
    const std::set<std::string> made = builderCodes();
    for (const std::string& code : made)
    {
        if (listed.count(code) == 0)
            wrong += "\n  made by the builder, missing from the table: " + code;
    }
    for (const std::string& code : listed)
    {
        if (made.count(code) == 0)
            wrong += "\n  in the table, not made by the builder: " + code;
    }
    EXPECT_EQ(wrong, "");
}

TEST_F(RequestCodesReferenceTest, EachRowNamesTheEndpointTheFacadeSendsItsCodeTo)
{
    TempDir temp("veltamc-codes");
    const std::string conf = Utils::combinePath(temp.path, "veltamc.conf");
    writeJson(conf, settings("tcp://127.0.0.1:1", "b", "127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1",
                             Utils::combinePath(temp.path, "storage")));
    norva::Config config(conf);
    Backend::Manager manager(config);
    for (const Row& row : rows)
    {
        std::string endpoint;
        const std::vector<std::string> lines =
            LogCapture::capture([&] { endpoint = manager.getClient(row.code)->name(); });
        EXPECT_EQ(endpoint, row.endpoint) << row.code;
        for (const std::string& line : lines)
            EXPECT_EQ(line.find("Client not set"), std::string::npos) << row.code << ": " << line;
    }
}

// A request "R0nnn" is answered "R2nnn", an XML request "MMxxx"; a confirmation "R3nnn" has no
// reply of its own.
TEST_F(RequestCodesReferenceTest, EachRowNamesAReplyTheLinkDecodes)
{
    for (const Row& row : rows)
    {
        if (row.code.rfind("R3", 0) == 0)
        {
            EXPECT_EQ(row.reply, "none of its own") << row.code;
            continue;
        }
        const std::string expected = row.code.rfind("MM", 0) == 0 ? "MMxxx" : "R2" + row.code.substr(2);
        EXPECT_EQ(row.reply, expected) << row.code;
        EXPECT_TRUE(decoded(row.reply)) << row.code << ": the link does not decode " << row.reply;
    }
}

TEST_F(RequestCodesReferenceTest, TheParametersOfARowBuildItsRequest)
{
    for (const Row& row : rows)
        EXPECT_EQ(built(row.code, request(row)), "") << row.code;
}

// Each parameter that a row lists is needed: without it the builder refuses the request.
TEST_F(RequestCodesReferenceTest, EveryParameterOfARowIsNeeded)
{
    for (const Row& row : rows)
    {
        for (const Param& p : row.params)
        {
            json without = request(row);
            without.erase(p.name);
            EXPECT_NE(built(row.code, without), "") << row.code << " builds without " << p.name;
        }
        for (const Param& p : row.elements)
        {
            json without = request(row);
            without["data"][0].erase(p.name);
            EXPECT_NE(built(row.code, without), "") << row.code << " builds without data/" << p.name;
        }
        if (row.hasData)
        {
            json without = request(row);
            without.erase("data");
            EXPECT_NE(built(row.code, without), "") << row.code << " builds without data";
        }
    }
}

// The builder's outcome for the row's request with the member at the path given that value.
std::string builtWith(const Row& row, const std::string& path, const json& given)
{
    json changed = request(row);
    changed[json::json_pointer(path)] = given;
    return built(row.code, changed);
}

// A parameter marked hex refuses other characters, one marked number refuses text, and a text
// one takes any characters but no number; the items of an XML list take any value.
void expectKind(const Row& row, const Param& p, const std::string& path, bool anyValue)
{
    const std::string asLetters = builtWith(row, path, "zz");
    const std::string asNumber = builtWith(row, path, 7);
    const std::string where = row.code + " " + path;
    if (anyValue)
    {
        EXPECT_EQ(asLetters, "") << where;
        EXPECT_EQ(asNumber, "") << where;
    }
    else if (p.type == Type::Hex)
    {
        EXPECT_EQ(asLetters, "threw: Not a hex digit!") << where;
        EXPECT_NE(asNumber, "") << where;
    }
    else if (p.type == Type::Number)
    {
        EXPECT_NE(asLetters, "") << where;
        EXPECT_EQ(asNumber, "") << where;
    }
    else
    {
        EXPECT_EQ(asLetters, "") << where;
        EXPECT_NE(asNumber, "") << where;
    }
}

TEST_F(RequestCodesReferenceTest, EveryParameterIsOfTheKindItsRowGives)
{
    for (const Row& row : rows)
    {
        for (const Param& p : row.params)
            expectKind(row, p, "/" + p.name, false);
        for (const Param& p : row.elements)
            expectKind(row, p, "/data/0/" + p.name, row.anyValue);
    }
}

// Each row lists the members of its code's layouts in wire order, each with how it is written
// and its width, and the bytes that come from no member between them.
TEST_F(RequestCodesReferenceTest, EachRowListsTheMembersOfItsLayoutsWithTheirWidths)
{
    for (const Row& row : rows)
    {
        const Backend::RequestShape* shape = Backend::RequestLayouts::shapeOf(row.code);
        if (shape == nullptr)
            continue; // named by EveryCodeTheBuilderMakesHasOneRow
        const std::vector<std::string> expected = layoutEntries(*shape);
        EXPECT_EQ(layoutcells::differences(expected, row.entries), "") << row.code << ": the layouts read\n"
                                                                       << layoutcells::cellOf(expected);
    }
}

} // namespace
