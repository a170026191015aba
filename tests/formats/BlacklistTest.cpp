#include "FA307.h"
#include "FA308.h"
#include "FileExporter.h"
#include "FileParser.h"
#include "FormatFixture.h"

#include "LogCapture.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace
{

using FormatFixture::Bytes;
using FormatFixture::kGolden;

// Header: identifier 0x01020304, logic version 0x0A, version 20261201123456, then 20 bytes that
// are not read.
Bytes header()
{
    Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x20, 0x26, 0x12, 0x01, 0x12, 0x34, 0x56};
    bytes.resize(32, 0xEE);
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The temporary folder, file writer and JSON form of the shared format fixture.
class BlacklistTest : public FormatFixture::Files
{
};

TEST_F(BlacklistTest, FilesGiveTheirJsonAndGoldenReport)
{
    struct Case
    {
        const char* name; // file name, and the name of its golden report
        Bytes content;
        const char* json;
    };
    const Case cases[] = {
        // 8-byte entries: card id as hex; the flag's bit 7 alone counts; a last entry of two bytes is
        // completed with zeros.
        {"FA307.300111",
         header() + Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,
                          0x00, 0x7F, 0x12, 0x34},
         R"({"fileId":"FA307.300111","description":"Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA307.300111","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[{"cardId":"01020304050607","blacklisted":true},{"cardId":"AABBCCDDEEFF00","blacklisted":false},)"
         R"({"cardId":"12340000000000","blacklisted":false}]})"},
        // 5-byte entries: little-endian card numbers, at least nine digits.
        {"FA308.000001",
         header() +
             Bytes{0x01, 0x00, 0x00, 0x00, 0x80, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x39, 0x30, 0x00, 0x00, 0x7F},
         R"({"fileId":"FA308.000001","description":"Variable Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA308.000001","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[{"cardId":"000000001","blacklisted":true},{"cardId":"4294967295","blacklisted":true},)"
         R"({"cardId":"000012345","blacklisted":false}]})"},
        // A name that goes on after "300111" has 5-byte entries.
        {"FA307.300111.1", header() + Bytes{0x01, 0x00, 0x00, 0x00, 0xFF},
         R"({"fileId":"FA307.300111.1","description":"Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA307.300111.1","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[{"cardId":"000000001","blacklisted":true}]})"},
        // A header and nothing else.
        {"FA307.empty", header(),
         R"({"fileId":"FA307.empty","description":"Card Blacklist","versionId":"20261201123456",)"
         R"("filename":"FA307.empty","blIndentifer":16909060,"blLogicVersion":10,"blVersion":"20261201123456",)"
         R"("data":[]})"},
        // No bytes at all.
        {"FA308.zero",
         {},
         R"({"fileId":"FA308.zero","description":"Variable Card Blacklist","versionId":"00000000000000",)"
         R"("filename":"FA308.zero","blIndentifer":0,"blLogicVersion":0,"blVersion":"00000000000000",)"
         R"("data":[]})"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, c.content);

        const std::shared_ptr<OperatingFile> file = Backend::FileParser::parse(path);

        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->isOpen());
        EXPECT_EQ(jsonOf(*file).dump(), c.json);
        expectAnswersOfJsonForm(file);
        const std::string report = Utils::combinePath(dir, std::string(c.name) + ".txt");
        EXPECT_TRUE(Backend::FileExporter::exportTo(report, file));
        EXPECT_EQ(FormatFixture::contents(report),
                  FormatFixture::contents(Utils::combinePath(kGolden, std::string(c.name) + ".txt")));
    }
}

TEST_F(BlacklistTest, EachCodeHasItsOwnClass)
{
    const auto fa307 = Backend::FileParser::parse(make("FA307.1", header()));
    const auto fa308 = Backend::FileParser::parse(make("FA308.1", header()));

    EXPECT_NE(std::dynamic_pointer_cast<Backend::FA307>(fa307), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<Backend::FA308>(fa307), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Backend::FA308>(fa308), nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<Backend::FA307>(fa308), nullptr);
    EXPECT_EQ(fa307->toString(), "FA307.1 (Card Blacklist)");
}

TEST_F(BlacklistTest, PrefixIsTheFileNameAfterItsFirstDot)
{
    const std::pair<const char*, const char*> cases[] = {
        {"FA307.300111", "300111"},
        {"FA307.300111.1", "300111.1"},
        {"FA307", "FA307"},
        {"a.b/FA307.300111", "300111"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        EXPECT_EQ(Backend::FA307(Utils::combinePath(dir, c.first)).prefix(), c.second);
    }
}

// The records as text: "cardId:Y" or "cardId:N" per record, separated by blanks.
template <class Record>
std::string listed(const std::vector<Record>& records)
{
    std::string text;
    for (const Record& r : records)
        text += (text.empty() ? "" : " ") + r.cardId + (r.blacklisted ? ":Y" : ":N");
    return text;
}

// Code written against a std::vector of Record, run over the packed records of a blacklist, const
// or not.
template <class Blacklist>
void expectVectorReadForms(Blacklist& bl, const std::string& expected)
{
    using Record = typename std::remove_const<Blacklist>::type::Record;
    struct Form
    {
        const char* name;
        std::function<std::string()> read;
    };
    const Form forms[] = {
        {"range for, const auto&",
         [&]
         {
             std::vector<Record> out;
             for (const auto& r : bl.records)
                 out.push_back({r.cardId, r.blacklisted});
             return listed(out);
         }},
        {"range for, auto&",
         [&]
         {
             std::vector<Record> out;
             for (auto& r : bl.records)
                 out.push_back(r);
             return listed(out);
         }},
        {"-> on an iterator",
         [&]
         {
             std::vector<Record> out;
             for (auto it = bl.records.begin(); it != bl.records.end(); ++it)
                 out.push_back({it->cardId, it->blacklisted});
             return listed(out);
         }},
        {"find_if(...)->member",
         [&]
         {
             std::vector<Record> out;
             for (size_t i = 0; i < bl.records.size(); ++i)
             {
                 const std::string id = bl.records[i].cardId;
                 const auto is = [&](const Record& r) { return r.cardId == id; };
                 out.push_back({std::find_if(bl.records.begin(), bl.records.end(), is)->cardId,
                                std::find_if(bl.records.begin(), bl.records.end(), is)->blacklisted});
             }
             return listed(out);
         }},
        {"copied into a std::vector<Record>",
         [&]
         {
             std::vector<Record> copy = bl.records;
             return listed(copy);
         }},
        {"range for, Record by value",
         [&]
         {
             std::vector<Record> out;
             for (Record r : bl.records)
                 out.push_back(r);
             return listed(out);
         }},
        {"index up to size()",
         [&]
         {
             std::vector<Record> out;
             for (size_t i = 0; i < bl.records.size(); ++i)
                 out.push_back({bl.records[i].cardId, bl.records[i].blacklisted});
             return listed(out);
         }},
        {"copy of begin()..end()",
         [&] { return listed(std::vector<Record>(bl.records.begin(), bl.records.end())); }},
        {"reverse iteration",
         [&]
         {
             std::vector<Record> out(std::make_reverse_iterator(bl.records.end()),
                                     std::make_reverse_iterator(bl.records.begin()));
             std::reverse(out.begin(), out.end());
             return listed(out);
         }},
        {"iterator arithmetic",
         [&]
         {
             std::vector<Record> out;
             const auto first = bl.records.begin();
             for (std::ptrdiff_t i = 0; i < bl.records.end() - first; ++i)
                 out.push_back(first[i]);
             return listed(out);
         }},
        {"at()",
         [&]
         {
             std::vector<Record> out;
             for (size_t i = 0; i < bl.records.size(); ++i)
                 out.push_back(bl.records.at(i));
             return listed(out);
         }},
        {"count_if of blacklisted",
         [&]
         {
             return std::to_string(std::count_if(bl.records.begin(), bl.records.end(),
                                                 [](const Record& r) { return r.blacklisted; })) +
                    " blacklisted";
         }},
    };
    const size_t blacklisted = static_cast<size_t>(std::count(expected.begin(), expected.end(), 'Y'));
    for (const Form& form : forms)
    {
        SCOPED_TRACE(form.name);
        const std::string text = form.read();
        if (text.find(" blacklisted") != std::string::npos)
            EXPECT_EQ(text, std::to_string(blacklisted) + " blacklisted");
        else
            EXPECT_EQ(text, expected);
    }
    const size_t count =
        expected.empty() ? 0 : static_cast<size_t>(std::count(expected.begin(), expected.end(), ' ') + 1);
    EXPECT_EQ(bl.records.size(), count);
    EXPECT_EQ(bl.records.empty(), count == 0);
    EXPECT_EQ(bl.records.begin() == bl.records.end(), count == 0);
    EXPECT_THROW(bl.records.at(count), std::out_of_range);
}

TEST_F(BlacklistTest, RecordsReadLikeAVectorOfRecord)
{
    const auto ids = Backend::FileParser::parseFA307(
        make("FA307.300111", header() + Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x80, 0xAA, 0xBB,
                                              0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x7F}));
    const auto numbers = Backend::FileParser::parseFA308(
        make("FA308.000001", header() + Bytes{0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                              0x39, 0x30, 0x00, 0x00, 0x80}));
    const auto none = Backend::FileParser::parseFA307(make("FA307.none", header()));
    ASSERT_NE(ids, nullptr);
    ASSERT_NE(numbers, nullptr);
    ASSERT_NE(none, nullptr);

    {
        SCOPED_TRACE("8-byte entries");
        expectVectorReadForms(*ids, "01020304050607:Y AABBCCDDEEFF00:N");
        expectVectorReadForms(std::as_const(*ids), "01020304050607:Y AABBCCDDEEFF00:N");
    }
    {
        SCOPED_TRACE("5-byte entries");
        expectVectorReadForms(*numbers, "000000001:Y 4294967295:N 000012345:Y");
        expectVectorReadForms(std::as_const(*numbers), "000000001:Y 4294967295:N 000012345:Y");
    }
    {
        SCOPED_TRACE("no entries");
        expectVectorReadForms(*none, "");
        expectVectorReadForms(std::as_const(*none), "");
    }
    // The record types of both kinds are the packed list's.
    static_assert(std::is_same<Backend::FA307::Record, Backend::CardRecords::Record>::value, "FA307::Record");
    static_assert(std::is_same<Backend::FA308::Record, Backend::CardRecords::Record>::value, "FA308::Record");
    // Read-only like a const vector: a Record handed out is not a way to change the list.
    static_assert(std::is_same<decltype(*ids->records.begin()), const Backend::FA307::Record&>::value,
                  "iteration gives const Records");
}

} // namespace
