/*
 * Checks FileExporter. exportTo returns false and leaves no report when no writer fits the
 * object's fileId and class, or when there is no object. When the target folder is missing, the
 * call fails and logs its lines without creating the folder. A second export replaces an older,
 * longer report. The frame helpers measured, writeTitle and writeTable are checked against an
 * exact expected text.
 */
#include "FileExporter.h"

#include "FA307.h"
#include "FA308.h"
#include "FileParser.h"
#include "LogCapture.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace
{

class FileExporterTest : public ::testing::Test
{
protected:
    // Every fixture here holds the same 32 zero bytes, so only the name decides which parser and
    // writer apply.
    std::string make(const std::string& name) const
    {
        const std::string path = Utils::combinePath(dir, name);
        std::ofstream(path, std::ios::binary) << std::string(32, '\0');
        return path;
    }

    std::string report() const { return Utils::combinePath(dir, "report.txt"); }

    // temp must be declared before dir: members are built in declaration order, and dir copies
    // temp.path.
    TempDir temp{"veltamc-exporter"};
    const std::string dir = temp.path;
};

TEST_F(FileExporterTest, ObjectsWithoutAMatchingWriterGetNoReport)
{
    struct Case
    {
        const char* name;
        std::shared_ptr<OperatingFile> file;
    };
    const Case cases[] = {
        {"no writer for the fileId", std::make_shared<OperatingFile>(make("FA999.1"), "Other")},
        // The fileId selects the FA307 writer, but the object is an FA308.
        {"another class than the writer's", std::make_shared<Backend::FA308>(make("FA307FA308.1"))},
        {"no object", nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines;
        // Starts true, so a false afterwards can only come from exportTo's return value.
        bool written = true;
        lines = LogCapture::capture([&] { written = Backend::FileExporter::exportTo(report(), c.file); });
        EXPECT_FALSE(written);
        // No log line at all: these cases are turned down before the "Exporting" line is written.
        EXPECT_TRUE(lines.empty());
        EXPECT_FALSE(Utils::fileExists(report()));
    }
}

TEST_F(FileExporterTest, ReportInAMissingFolderFails)
{
    const auto file = Backend::FileParser::parseFA307(make("FA307.1"));
    const std::string path = Utils::combinePath(dir, "missing/report.txt");
    bool written = true;

    const auto lines = LogCapture::capture([&] { written = Backend::FileExporter::exportTo(path, file); });

    EXPECT_FALSE(written);
    EXPECT_TRUE(LogCapture::contains(lines, "[FileExporter] Exporting FA307 to : " + path));
    EXPECT_TRUE(LogCapture::contains(lines, "[FileExporter] ERROR: could not open for writing : " + path));
    // Export does not create missing folders; it only fails to open the file.
    EXPECT_FALSE(Utils::pathExists(Utils::combinePath(dir, "missing")));
}

TEST_F(FileExporterTest, SecondReportReplacesTheFirst)
{
    const auto file = Backend::FileParser::parseFA308(make("FA308.1"));
    // 10000 bytes is longer than any report here, so a leftover 'x' would show the old file was
    // overwritten in place, not truncated.
    std::ofstream(report()) << std::string(10000, 'x');

    EXPECT_TRUE(Backend::FileExporter::exportTo(report(), file));

    const auto bytes = Utils::readFile(report());
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()).find('x'), std::string::npos);
}

TEST(ReportFrameTest, MeasuredHeadAndTotalLine)
{
    std::ostringstream out;
    // The rules under the title match this head's width: "| a | bb |" is 10 characters, giving 10
    // dashes, while the title frame is 56 '=' wide.
    const auto head = Backend::FileExporter::measured("| a | bb |");
    Backend::FileExporter::writeTitle(out, {" Name : X"});
    // Rows come from the callback for i = 0 and 1. The count 2 is appended to the total label.
    Backend::FileExporter::writeTable(
        out, head, 2, [](size_t i) { return "| " + std::to_string(i + 1) + " |"; }, " Total Entries : ");

    EXPECT_EQ(out.str(), "========================================================\n"
                         " Name : X\n"
                         "========================================================\n"
                         "\n"
                         "----------\n"
                         "| a | bb |\n"
                         "----------\n"
                         "| 1 |\n"
                         "| 2 |\n"
                         "----------\n"
                         " Total Entries : 2\n"
                         "----------\n");
}

} // namespace
