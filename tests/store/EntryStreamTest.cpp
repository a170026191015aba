/*
 * Checks that a stream of entry contents is cut into files by the sizes a zip listing gives, and
 * that its outcome names where the stream ends relative to those sizes. Each case builds an
 * archive, lists it, feeds the stream to an EntryStream in pieces, calls finish, then checks the
 * outcome, the entry named, each file's content and the set of paths the stream reports making.
 */
#include "EntryStream.h"

#include "StoreFixture.h"
#include "ZipListing.h"

#include <gtest/gtest.h>

#include <map>

using namespace storetest;

namespace
{

using Outcome = Backend::EntryStream::Outcome;

TEST(EntryStreamTest, FilesTakeTheirListedBytesAndTheSeamsAreChecked)
{
    struct Case
    {
        const char* name;
        std::vector<ZipEntry> entries;
        std::string stream;
        Outcome outcome;
        const char* entry;
        // The files made, by name, with their content.
        std::map<std::string, std::string> files;
    };
    // The directory entry "sub/" takes no bytes and gets no file, while the empty entries still
    // get empty files.
    const std::vector<ZipEntry> honest = {
        {"a", bytesOf("hello")}, {"empty", {}}, {"sub/", {}}, {"sub/c", bytesOf("world")}, {"last", {}}};
    const std::map<std::string, std::string> honestFiles = {
        {"a", "hello"}, {"empty", ""}, {"sub/c", "world"}, {"last", ""}};
    // In "one name twice" both entries write to "d": the second's content replaces the first's,
    // and the path is reported once.
    const std::vector<Case> cases = {
        {"as listed", honest, "helloworld", Outcome::Complete, "", honestFiles},
        {"a byte beyond", honest, "helloworld!", Outcome::Beyond, "", honestFiles},
        {"ends inside an entry",
         honest,
         "hellowor",
         Outcome::Short,
         "sub/c",
         {{"a", "hello"}, {"empty", ""}, {"sub/c", "wor"}}},
        {"ends before an entry",
         honest,
         "hello",
         Outcome::Short,
         "sub/c",
         {{"a", "hello"}, {"empty", ""}, {"sub/c", ""}}},
        {"seams not where listed",
         {{"x", bytesOf("0123456789"), false, 5}, {"y", bytesOf("abcde"), false, 10}},
         "0123456789abcde",
         Outcome::Mismatch,
         "x",
         {{"x", "01234"}, {"y", "56789abcde"}}},
        {"one name twice",
         {{"d", bytesOf("first, longer")}, {"d", bytesOf("second")}},
         "first, longersecond",
         Outcome::Complete,
         "",
         {{"d", "second"}}},
    };
    for (const auto& c : cases)
    {
        // Pieces of 1 and 3 bytes cut entries and the seams between them, while 4096 hands over
        // each stream at once.
        for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}})
        {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            StorageTree tree;
            const std::string zip = Utils::combinePath(tree.work, "entries.zip");
            writeFile(zip, ZipWriter::build(c.entries));
            Backend::ZipListing listing;
            ASSERT_EQ(listing.read(zip), Backend::ZipListing::Result::Listed);
            const std::string folder = Utils::combinePath(tree.work, "copy");
            Utils::makePath(folder);

            Backend::EntryStream stream(folder, listing.entries());
            bool taking = true;
            // Feeding stops at the first false from take, which only the Beyond case expects.
            for (size_t at = 0; taking && at < c.stream.size(); at += piece)
                taking = stream.take(c.stream.data() + at, std::min(piece, c.stream.size() - at));
            stream.finish();

            EXPECT_EQ(stream.outcome(), c.outcome);
            EXPECT_EQ(stream.entry(), c.entry);
            EXPECT_EQ(taking, c.outcome != Outcome::Beyond);
            std::list<std::string> paths;
            for (const auto& file : c.files)
            {
                EXPECT_EQ(readText(Utils::combinePath(folder, file.first)), file.second) << file.first;
                paths.push_back(Utils::combinePath(folder, file.first));
            }
            // The order of the paths is not checked, so both lists are sorted before comparing.
            std::list<std::string> made = stream.paths();
            made.sort();
            paths.sort();
            EXPECT_EQ(made, paths);
        }
    }
}

} // namespace
