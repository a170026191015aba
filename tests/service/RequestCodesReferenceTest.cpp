// The documented table of the "send" request codes, taken at its word: every code that the
// request builder makes has its row, each row's parameters are exactly those the builder needs,
// of the kinds the row gives, its endpoint is the one the back-office facade routes the code to,
// and its reply is one the link decodes, so the table cannot drift from the code.

#include "Backend/link/Manager.h"

#include "Helpers.h"
#include "LogCapture.h"
#include "Message.h"
#include "MessageBuilder.h"
#include "MessageParser.h"
#include "ServiceFixture.h"
#include "String.h"
#include "TableCells.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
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
// gives, items of an XML list take any JSON value.
struct Row
{
    std::string code, endpoint, reply;
    std::vector<Param> params, elements;
    bool hasData = false, anyValue = false;
};

std::string unquoted(const std::string& cell)
{
    std::string text = cell;
    text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
    return text;
}

// "`a`, `b` (hex), `c` (number), `amka` (or `hashedAmka` and `hashedAmkaPin`)": the
// alternatives in brackets are not parameters of their own.
std::vector<Param> params(std::string text)
{
    for (size_t at = text.find("(or "); at != std::string::npos; at = text.find("(or ", at))
        text.erase(at, text.find(')', at) + 1 - at);
    std::vector<Param> found;
    for (size_t open = text.find('`'); open != std::string::npos; open = text.find('`', open))
    {
        const size_t close = text.find('`', open + 1);
        const std::string name = text.substr(open + 1, close - open - 1);
        open = close + 1;
        Type type = Type::Text;
        if (text.compare(open, 6, " (hex)") == 0)
            type = Type::Hex;
        else if (text.compare(open, 9, " (number)") == 0)
            type = Type::Number;
        found.push_back({name, type});
    }
    return found;
}

std::vector<Row> referenceRows()
{
    std::ifstream reference(kReference);
    std::string line;
    while (std::getline(reference, line) && line != kSection)
    {
    }
    std::vector<Row> rows;
    while (std::getline(reference, line) && line.rfind("## ", 0) != 0)
    {
        if (line.rfind("| `", 0) != 0)
            continue;
        const std::vector<std::string> cell = tableCells(line);
        if (cell.size() < 5)
            continue;
        Row row{unquoted(cell[0]), cell[1], unquoted(cell[2]), {}, {}};
        const std::string& given = cell[4];
        const size_t data = given.find("; `data`: ");
        row.params = params(given.substr(0, data));
        if (data != std::string::npos)
        {
            const std::string elements = given.substr(data + 10);
            row.hasData = true;
            row.anyValue = elements.rfind("items of ", 0) == 0;
            row.elements = params(elements);
        }
        rows.push_back(row);
    }
    return rows;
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

// Every code that the builder knows: an unknown code gives no message and throws nothing.
std::set<std::string> builderCodes()
{
    std::set<std::string> codes;
    std::vector<std::string> candidates;
    for (int n = 0; n < 10000; ++n)
        candidates.push_back(String::format("R%04d", n));
    for (int n = 0; n < 1000; ++n)
        candidates.push_back(String::format("MM%03d", n));
    for (const std::string& code : candidates)
    {
        if (built(code, json::object()) != "no message")
            codes.insert(code);
    }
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
    for (const Row& row : rows)
        EXPECT_TRUE(listed.insert(row.code).second) << row.code << " has two rows";
    EXPECT_EQ(listed, builderCodes());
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

} // namespace
