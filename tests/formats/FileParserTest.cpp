/*
 * Checks how FileParser::parse picks a parser from the path. Any known code anywhere in the path
 * counts, directories included, and FA307 is tried before FA308. A path with no known code gives
 * null and logs one warning naming only the file. A missing file gives null and logs two lines.
 */
#include "FileParser.h"

#include "FA307.h"
#include "FA308.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace
{

class FileParserTest : public ::testing::Test
{
protected:
    // Creates parent folders first so names with a directory part can be written. The 37 bytes of
    // 0x01 are arbitrary content.
    std::string make(const std::string& relative) const
    {
        const std::string path = Utils::combinePath(dir, relative);
        Utils::makePath(Utils::getPathFromFilepath(path));
        std::ofstream(path, std::ios::binary) << std::string(37, '\x01');
        return path;
    }

    // Same order rule: temp must exist before dir reads its path.
    TempDir temp{"veltamc-parser"};
    const std::string dir = temp.path;
};

TEST_F(FileParserTest, KindIsTheFirstCodeFoundAnywhereInThePath)
{
    // The directory counts as much as the file name, and FA307 is looked for before FA308.
    const auto inFolder = Backend::FileParser::parse(make("FA307.files/FA308.000001"));
    const auto both = Backend::FileParser::parse(make("FA308.FA307"));
    const auto plain = Backend::FileParser::parse(make("FA308.000001"));

    EXPECT_NE(std::dynamic_pointer_cast<Backend::FA307>(inFolder), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Backend::FA307>(both), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<Backend::FA308>(plain), nullptr);
}

TEST_F(FileParserTest, PathWithoutAKnownCodeGivesNothing)
{
    // "FA30" is not a full code and FA999 is unknown, so nothing in this path matches.
    const std::string path = make("FA30.folder/FA999.1");
    std::shared_ptr<OperatingFile> file;

    const auto lines = LogCapture::capture([&] { file = Backend::FileParser::parse(path); });

    EXPECT_EQ(file, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[FileParser] WARN: No parser for file : FA999.1"), std::string::npos);
    // The warning carries the file name only, never the temporary folder.
    EXPECT_EQ(lines[0].find(dir), std::string::npos);
}

TEST_F(FileParserTest, MissingFileGivesNothingAndNamesThePath)
{
    // Nothing is written at this path, so opening it fails.
    const std::string path = Utils::combinePath(dir, "FA307.300111");
    std::shared_ptr<Backend::FA307> file;

    const auto lines = LogCapture::capture([&] { file = Backend::FileParser::parseFA307(path); });

    EXPECT_EQ(file, nullptr);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[FileParser] Parsing FA307 : FA307.300111"), std::string::npos);
    EXPECT_NE(lines[1].find("[FileParser] ERROR: Could not open file : " + path), std::string::npos);
}

} // namespace
