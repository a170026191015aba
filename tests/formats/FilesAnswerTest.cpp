#include "FilesAnswer.h"
#include "FileParser.h"
#include "FormatFixture.h"
#include "OperatingFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

using namespace FormatFixture;

// The texts files/get has always published, composed as the MQTT client composes them: a call's
// answer dumps {"completed":true,"data":[...]} through nlohmann::json (keys sorted), a plain
// answer dumps each file's ordered JSON form.
std::string composedCallAnswer(const std::vector<std::shared_ptr<OperatingFile>>& files)
{
    nlohmann::json contents = nlohmann::json::array();
    for (const auto& file : files)
        contents.push_back(nlohmann::json(file->toJson()));
    const nlohmann::json payload = {{"completed", true}, {"data", contents}};
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string composedPlainAnswer(const OperatingFile& file)
{
    return file.toJson().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The texts files/list/get has always published: an array of the files' entries built as
// nlohmann::json objects (null for no file), dumped alone or in a call's answer.
std::string composedListAnswer(const std::vector<std::shared_ptr<OperatingFile>>& files, bool call)
{
    nlohmann::json list;
    for (const auto& file : files)
        list.push_back({{"fileId", file->fileId()},
                        {"description", file->description},
                        {"versionId", file->versionId()},
                        {"filename", file->filename()},
                        {"path", file->path()}});
    const nlohmann::json payload = call ? nlohmann::json{{"completed", true}, {"data", list}} : list;
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

class FilesAnswerTest : public Files
{
protected:
    // One file of every shape: card ids and card numbers (a flag set and not, a cut last entry),
    // a header-and-records file, a framework with an empty section, texts with multi-byte and
    // invalid UTF-8, and a blacklist without cards.
    std::vector<std::shared_ptr<OperatingFile>> everyShape()
    {
        Bytes blHeader = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x20, 0x26, 0x12, 0x01, 0x12, 0x34, 0x56};
        blHeader.resize(32, 0xEE);
        const Bytes ids = concat(
            {blHeader, {1, 2, 3, 4, 5, 6, 7, 0x80, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0, 0x7F, 0x12}});
        const Bytes numbers =
            concat({blHeader, {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x39, 0x30}});
        const Bytes fares = concat({text("FA605", 5),
                                    {'1', '2', 'E', 'C'},
                                    text("20261201080000", 14),
                                    text("DEV000001", 9),
                                    text("20261214000001", 14),
                                    text("20261215000000", 14),
                                    number(2, 2),
                                    {0xEE},
                                    text("A1   G01D0110S01S09", 19),
                                    number(250, 4),
                                    {0},
                                    text("B\xC3\xB6\xFF", 19),
                                    number(7, 4),
                                    {0}});
        const Bytes framework = concat({text("MM701", 5),
                                        {'1', '3'},
                                        text("20261201000000", 14),
                                        {0xEE, 0xEE, 0xEE},
                                        text("FA702", 5),
                                        number(0, 4),
                                        {0, 0, 0},
                                        text("FA703", 5),
                                        number(1, 4),
                                        {0, 0, 0},
                                        text("1234567Issuer", 115)});
        const Bytes texts = concat({text("MM790", 5),
                                    {'1', '0'},
                                    text("20261214103000", 14),
                                    number(1, 2),
                                    {0},
                                    text("EN", 2),
                                    text("MSG1", 10),
                                    text("Kart\xC4\xB1 \"q\" \\", 100),
                                    {0}});
        std::vector<std::shared_ptr<OperatingFile>> files;
        for (const auto& file :
             {std::make_pair("FA307.300111", ids), std::make_pair("FA308.000001", numbers),
              std::make_pair("FA605.1.2.3", fares), std::make_pair("FA701.1.2.3", framework),
              std::make_pair("FA790.1.2", texts), std::make_pair("FA307.empty", blHeader)})
        {
            files.push_back(Backend::FileParser::parse(make(file.first, file.second)));
            EXPECT_NE(files.back(), nullptr) << file.first;
        }
        return files;
    }
};

TEST_F(FilesAnswerTest, TextsAreThoseTheAnswerHasAlwaysHad)
{
    const auto files = everyShape();

    EXPECT_EQ(Backend::FilesAnswer::call(files), composedCallAnswer(files));
    EXPECT_EQ(Backend::FilesAnswer::call({files[0]}), composedCallAnswer({files[0]}));
    for (const auto& file : files)
    {
        SCOPED_TRACE(file->filename());
        EXPECT_EQ(Backend::FilesAnswer::plain(*file), composedPlainAnswer(*file));
    }
}

// Of every shape, of a name with quotes, a backslash, a control character and bytes that are not
// UTF-8, and of no file, in both forms; each measured before it is written, and at least its least.
TEST_F(FilesAnswerTest, TheListsTextsAreThoseItHasAlwaysHad)
{
    auto files = everyShape();
    files.push_back(Backend::FileParser::parse(
        make("FA790.1.\"q\"\\\x01\xC3\xB6\xFF", Utils::readFile(files[4]->filepath()))));
    ASSERT_NE(files.back(), nullptr);
    for (const auto& list : {files, std::vector<std::shared_ptr<OperatingFile>>{files.back()},
                             std::vector<std::shared_ptr<OperatingFile>>{}})
    {
        for (const bool call : {true, false})
        {
            SCOPED_TRACE(std::to_string(list.size()) + (call ? " files, a call" : " files, plain"));
            const Backend::FilesAnswer answer = Backend::FilesAnswer::ofList(list, call);
            const uint64_t size = answer.measure(UINT64_MAX);
            const std::string text = answer.text(size);
            EXPECT_EQ(text, composedListAnswer(list, call));
            EXPECT_EQ(text.size(), size);
            // Reserved to its size, or held within the string itself.
            EXPECT_EQ(text.capacity(), std::max<size_t>(size, std::string().capacity()));
            EXPECT_LE(answer.leastBytes(), size);
        }
    }
}

TEST_F(FilesAnswerTest, AnswerIsMeasuredBeforeItIsWritten)
{
    const auto files = everyShape();

    const std::string answer = Backend::FilesAnswer::call(files);

    // Written into a string reserved to its size: it never had to grow.
    EXPECT_EQ(answer.capacity(), answer.size());
}

// The least an answer takes is known from the record counts alone and never passes its size: of
// cut entries, empty texts and short numbers it may be the size itself. Counting stops past its
// limit, before the rest is read.
TEST_F(FilesAnswerTest, TheLeastSizeIsALowerBoundAndCountingStopsPastItsLimit)
{
    const auto files = everyShape();
    std::vector<Backend::FilesAnswer> answers = {Backend::FilesAnswer::ofCall(files)};
    for (const auto& file : files)
        answers.push_back(Backend::FilesAnswer::ofPlain(*file));
    for (const Backend::FilesAnswer& answer : answers)
    {
        const uint64_t size = answer.measure(UINT64_MAX);
        SCOPED_TRACE(size);
        EXPECT_EQ(answer.text(size).size(), size);
        EXPECT_LE(answer.leastBytes(), size);
        // The small members alone are most of a file without records: the bound is close.
        EXPECT_GE(answer.leastBytes(), size / 2);
        EXPECT_EQ(answer.measure(size), size) << "an answer of its limit is whole";
        const uint64_t stopped = answer.measure(size / 2);
        EXPECT_GT(stopped, size / 2);
        EXPECT_LT(stopped, size) << "counting went on past its limit";
    }
}

} // namespace
