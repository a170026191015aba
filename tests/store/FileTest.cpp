/*
 * Checks how File reads the dot-separated fields of a file name, checks content against the CRC-16
 * field in that name, reads and writes with a tracked position, and handles open modes, files that
 * are not regular, and archive extraction. It also checks the JSON and text forms of
 * OperatingFile. Tests that touch the disk use the FileTest fixture: make writes a file into a
 * fresh temporary folder, File is pointed at it, and onDisk reads back what File left there. Name
 * parsing needs no file, so those tests build File on paths that do not exist.
 */
#include "File.h"
#include "CRC16.h"
#include "OperatingFile.h"
#include "String.h"

#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace
{

using Bytes = std::vector<uint8_t>;

// Copies each character of the text into one byte, with no terminator, so it compares directly
// with File's byte results.
Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

// Gives each test its own temporary folder, so names can repeat across tests without clashing.
class FileTest : public ::testing::Test
{
protected:
    // Writes the bytes under that name in the temporary folder and returns the full path
    // TempDir::write reports.
    std::string make(const std::string& name, const Bytes& content) const
    {
        return temp.write(name, content);
    }

    static Bytes onDisk(const std::string& path) { return Utils::readFile(path); }

    TempDir temp{"veltamc-file"};
    // Set from temp.path, which works only because temp is declared above it: members are
    // initialised in declaration order.
    const std::string dir = temp.path;
};

// The fields are the dot-separated parts of the name after the last '/' or '\', with empty parts
// skipped. For ".A..B." the parts "", "A", "", "B", "" leave fileId "A" and versionId "B", and the
// dates are empty. path() is the part before the separator, or the whole path when there is none.
// The CRC field is read as hex in either case and is not cut to 16 bits ("11F2E" gives 0x11F2E). A
// field that is not hex ("zz"), or no fifth field, gives 0.
TEST(FileNameTest, FieldsOfTheName)
{
    struct Case
    {
        const char* path;
        const char* fileId;
        const char* versionId;
        const char* adoptionDate;
        const char* createDate;
        int64_t crc;
        const char* filename;
        const char* directory;
    };
    const Case cases[] = {
        {"A.B.C.D.1F2E.dat", "A", "B", "C", "D", 0x1F2E, "A.B.C.D.1F2E.dat", "A.B.C.D.1F2E.dat"},
        {"A.B.C.D.1f2e.dat", "A", "B", "C", "D", 0x1F2E, "A.B.C.D.1f2e.dat", "A.B.C.D.1f2e.dat"},
        {".A..B.", "A", "B", "", "", 0, ".A..B.", ".A..B."},
        {"x.dat", "x", "dat", "", "", 0, "x.dat", "x.dat"},
        {"/srv/old.files/A.B.C.D.1F2E.dat", "A", "B", "C", "D", 0x1F2E, "A.B.C.D.1F2E.dat", "/srv/old.files"},
        {"C:\\srv\\old.files\\A.B.C.D.1F2E.dat", "A", "B", "C", "D", 0x1F2E, "A.B.C.D.1F2E.dat",
         "C:\\srv\\old.files"},
        {"A.B", "A", "B", "", "", 0, "A.B", "A.B"},
        {"./storage/A.B", "A", "B", "", "", 0, "A.B", "./storage"},
        {"A.B.C.D.11F2E.dat", "A", "B", "C", "D", 0x11F2E, "A.B.C.D.11F2E.dat", "A.B.C.D.11F2E.dat"},
        {"A.B.C.D.zz.dat", "A", "B", "C", "D", 0, "A.B.C.D.zz.dat", "A.B.C.D.zz.dat"},
        {"", "", "", "", "", 0, "", ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.path);
        // Read mode on a path that does not exist still parses the name; nothing here depends on
        // the file opening.
        const File file(c.path, File::Read);
        EXPECT_EQ(file.filepath(), c.path);
        EXPECT_EQ(file.fileId(), c.fileId);
        EXPECT_EQ(file.versionId(), c.versionId);
        EXPECT_EQ(file.adoptionDate(), c.adoptionDate);
        EXPECT_EQ(file.createDate(), c.createDate);
        EXPECT_EQ(file.extractCRC(), c.crc);
        EXPECT_EQ(file.filename(), c.filename);
        EXPECT_EQ(file.path(), c.directory);
    }
}

// In "/a.b/X.Y.dat" the dot in the folder is not counted, so the fields are "X", "Y" and "dat".
// Index 3 lies past the last field and -1 before the first, and both give an empty string rather
// than failing.
TEST(FileNameTest, ExtractFromFilenameOutOfRange)
{
    const File file("/a.b/X.Y.dat", File::Read);
    EXPECT_EQ(file.extractFromFilename(0), "X");
    EXPECT_EQ(file.extractFromFilename(2), "dat");
    EXPECT_EQ(file.extractFromFilename(3), "");
    EXPECT_EQ(file.extractFromFilename(-1), "");
}

// crcValid compares the CRC-16 of the content with the name's CRC field. "129B1" still passes with
// content whose CRC is 0x29B1, so only the low 16 bits of the field take part. A name with no CRC
// field, or a field that is not hex, expects 0, and passes only for content whose CRC is 0, which
// is why zeroCrc exists. No bytes give the starting value 0xFFFF, so an empty file passes with
// "FFFF" and fails with "0". A ".part" suffix adds a field after the CRC and changes nothing.
TEST_F(FileTest, CrcCheckAgainstTheNameField)
{
    // "123456789" has the CRC-16/IBM-3740 0x29B1; followed by those two bytes its CRC is 0.
    const Bytes check = bytesOf("123456789");
    // The high byte goes first; that order is what brings the CRC of the longer sequence to zero.
    Bytes zeroCrc = check;
    zeroCrc.push_back(0x29);
    zeroCrc.push_back(0xB1);
    struct Case
    {
        const char* name;
        Bytes content;
        bool valid;
    };
    const Case cases[] = {
        {"A.B.C.D.29B1.dat", check, true},
        {"A.B.C.D.29b1.dat", check, true},
        {"A.B.C.D.129B1.dat", check, true},
        {"A.B.C.D.29B2.dat", check, false},
        {"A.B.C.D.29B1.dat", bytesOf("123456780"), false},
        {"A.B.dat", check, false},
        {"A.B.dat", zeroCrc, true},
        {"A.B.C.D.zz.dat", zeroCrc, true},
        {"E.B.C.D.FFFF.dat", {}, true},
        {"E.B.C.D.0.dat", {}, false},
        {"A.B.C.D.29B1.dat.part", check, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = make(c.name, c.content);
        EXPECT_EQ(File(path, File::Read).crcValid(), c.valid);
        // Names repeat in the table, so each file is removed and the next case with that name
        // starts from its own content.
        Utils::deleteFile(path);
    }
}

// A missing file counts as no bytes, so only the starting CRC value 0xFFFF matches.
TEST_F(FileTest, CrcOfAMissingFileIsThatOfNoBytes)
{
    EXPECT_TRUE(File(Utils::combinePath(dir, "M.B.C.D.FFFF.dat"), File::Read).crcValid());
    EXPECT_FALSE(File(Utils::combinePath(dir, "M.B.C.D.29B1.dat"), File::Read).crcValid());
}

// makePath makes folders under those names. A folder opens, but none of its bytes can be read, so
// its CRC is that of no bytes.
TEST_F(FileTest, CrcOfAFileThatOpensButCannotBeReadIsThatOfNoBytes)
{
    for (const char* name : {"D.B.C.D.FFFF.dat", "D.B.C.D.29B1.dat"})
        ASSERT_TRUE(Utils::makePath(Utils::combinePath(dir, name)));

    EXPECT_TRUE(File(Utils::combinePath(dir, "D.B.C.D.FFFF.dat"), File::Read).crcValid());
    EXPECT_FALSE(File(Utils::combinePath(dir, "D.B.C.D.29B1.dat"), File::Read).crcValid());
    EXPECT_EQ(File::contentCrc(dir), 0xFFFF);
}

TEST_F(FileTest, CrcReadInChunksEqualsTheCrcOfTheWholeContent)
{
    // Three chunks and a few bytes, so that the CRC runs on across every chunk boundary.
    Bytes content((3u << 20) + 7);
    // Each byte varies with its position, so a chunk read twice, skipped or misplaced would change
    // the CRC.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    // The reference is computed in one call over the whole buffer, starting from 0xFFFF, and is
    // written into the name as four hex digits, so crcValid compares it with the chunked result.
    const uint16_t whole = CRC16::xmodem(0xFFFF, content);
    const std::string path = make(String::format("L.B.C.D.%04X.dat", whole), content);

    EXPECT_EQ(File::contentCrc(path), whole);
    EXPECT_TRUE(File(path, File::Read).crcValid());
}

// With 3 of 10 bytes left, a read of 5 returns those 3 padded with zeros and puts File into a
// failed state. In that state size and consumed report -1, remaining reports 0, further reads
// return zeros, and reads at an offset return nothing.
TEST_F(FileTest, ReadPastTheEndFillsZerosAndFailsFromThenOn)
{
    const std::string path = make("r.bin", bytesOf("0123456789"));
    File file(path, File::Read);
    ASSERT_TRUE(file.isOpen());
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.read(7).data(), bytesOf("0123456"));
    EXPECT_EQ(file.consumed(), 7);
    EXPECT_EQ(file.remaining(), 3);

    EXPECT_EQ(file.read(5).data(), (Bytes{'7', '8', '9', 0, 0}));
    EXPECT_EQ(file.remaining(), 0);
    EXPECT_EQ(file.size(), -1);
    EXPECT_EQ(file.consumed(), -1);
    EXPECT_EQ(file.read(3).data(), Bytes(3, 0));
    EXPECT_TRUE(file.read(0, 2).data().empty());

    // Opening again clears the failed state.
    EXPECT_TRUE(file.open(path, File::Read));
    EXPECT_EQ(file.size(), 10);
    EXPECT_EQ(file.read(2).data(), bytesOf("01"));
}

// read(offset, length) leaves the sequential position alone. After read(3), reading 4 bytes at 6
// gives "GHIJ" and consumed stays 3. The next read(2) gives "DE", which leaves 10 - 5 = 5 bytes. A
// read that would run past the end (7 + 4 > 10) or start before 0 returns nothing, not a short
// result.
TEST_F(FileTest, ReadAtAnOffsetKeepsThePosition)
{
    File file(make("o.bin", bytesOf("ABCDEFGHIJ")), File::Read);
    EXPECT_EQ(file.read(3).data(), bytesOf("ABC"));
    EXPECT_EQ(file.read(6, 4).data(), bytesOf("GHIJ"));
    EXPECT_TRUE(file.read(7, 4).data().empty());
    EXPECT_TRUE(file.read(-1, 2).data().empty());
    EXPECT_EQ(file.consumed(), 3);
    EXPECT_EQ(file.read(2).data(), bytesOf("DE"));
    EXPECT_EQ(file.remaining(), 5);
}

TEST_F(FileTest, TypedReads)
{
    File file(make("t.bin",
                   Bytes{0x01, 0x02, 0x03, ' ', 'a', 'b', 0, 'l', 'i', 'n', 'e', '\n', 't', 'a', 'i', 'l'}),
              File::Read);
    // readInt is big-endian: 01 02 03 gives 0x010203.
    EXPECT_EQ(file.readInt(3), 0x010203u);
    // The four bytes " ab\0" come back as "ab": the leading blank and the NUL are dropped, but all
    // four bytes are consumed.
    EXPECT_EQ(file.readStr(4), "ab");
    EXPECT_EQ(file.readLine(), "line");
    // 3 + 4 + 5 = 12: readLine consumes the '\n' but does not return it.
    EXPECT_EQ(file.consumed(), 12);
    // The last line has no '\n' and is returned up to the end of the file.
    EXPECT_EQ(file.readLine(), "tail");
}

// Read mode never creates a file: a missing path stays closed, with size -1 and remaining 0. Write
// mode creates the file empty. Write mode does not make missing parent folders, so the path under
// "no/such" fails to open. A File built with no arguments is closed and has an empty path.
TEST_F(FileTest, OpenModes)
{
    const std::string missing = Utils::combinePath(dir, "missing.bin");
    File reader(missing, File::Read);
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.size(), -1);
    EXPECT_EQ(reader.remaining(), 0);
    EXPECT_FALSE(reader.open(missing, File::Read));

    File created(missing, File::Write);
    EXPECT_TRUE(created.isOpen());
    EXPECT_EQ(created.size(), 0);
    EXPECT_TRUE(Utils::fileExists(missing));

    const std::string existing = make("e.bin", bytesOf("old content"));
    {
        // Any mode with the write bit set truncates.
        File truncated(existing, static_cast<File::Mode>(3));
        EXPECT_EQ(truncated.size(), 0);
    }
    EXPECT_TRUE(onDisk(existing).empty());
    EXPECT_FALSE(File(Utils::combinePath(dir, "no/such/dir.bin"), File::Write).isOpen());

    File empty;
    EXPECT_FALSE(empty.isOpen());
    EXPECT_EQ(empty.filepath(), "");
}

// What is not a regular file is opened in no mode and counts as having no bytes: a FIFO without a
// writer, or a device that never ends, would otherwise hold the reader for good.
TEST_F(FileTest, OnlyARegularFileIsOpenedAndLinksToOneAreFollowed)
{
    // The FIFO and the link to /dev/zero are named with "FFFF", so a CRC over no bytes is the
    // value their names expect.
    const std::string fifo = Utils::combinePath(dir, "F.B.C.D.FFFF.dat");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = Utils::combinePath(dir, "Z.B.C.D.FFFF.dat");
    std::filesystem::create_symlink("/dev/zero", zero);
    const std::string regular = make("R.B.C.D.29B1.dat", bytesOf("123456789"));
    const std::string link = Utils::combinePath(dir, "L.B.C.D.29B1.dat");
    std::filesystem::create_symlink(regular, link);
    for (const std::string& path : {fifo, zero})
    {
        SCOPED_TRACE(path);
        EXPECT_FALSE(File(path, File::Read).isOpen());
        EXPECT_FALSE(File(path, File::Write).isOpen());
        EXPECT_EQ(File::contentCrc(path), 0xFFFF);
    }
    // Opening the FIFO in Write mode neither truncated nor replaced it: it is still a FIFO.
    EXPECT_EQ(std::filesystem::symlink_status(fifo).type(), std::filesystem::file_type::fifo);
    // A link to a regular file is followed in both ways: the CRC check passes, and the target's
    // bytes are read through the link.
    EXPECT_TRUE(File(link, File::Read).crcValid());
    File linked(link, File::Read);
    ASSERT_TRUE(linked.isOpen());
    EXPECT_EQ(linked.readStr(9), "123456789");
}

// writeInt writes the low `width` bytes big-endian, so width 2 gives {3, 4}. A width above 4 or
// below 0 writes all 4 bytes, and width 0 writes nothing. writeStr pads with blanks or cuts to the
// width, and a width of 0 or less writes the whole string. writeLine adds '\n'. Buffer and vector
// writes join end to end.
TEST_F(FileTest, WritesAppendAndGrowTheSize)
{
    struct Case
    {
        const char* name;
        std::function<void(File&)> write;
        Bytes expected;
    };
    const Case cases[] = {
        {"int width 2", [](File& f) { f.writeInt(0x01020304, 2); }, {3, 4}},
        {"int width 4", [](File& f) { f.writeInt(0x01020304, 4); }, {1, 2, 3, 4}},
        {"int width 5", [](File& f) { f.writeInt(0x01020304, 5); }, {1, 2, 3, 4}},
        {"int width -1", [](File& f) { f.writeInt(0x01020304, -1); }, {1, 2, 3, 4}},
        {"int width 0", [](File& f) { f.writeInt(0x01020304, 0); }, {}},
        {"str padded", [](File& f) { f.writeStr("abc", 5); }, bytesOf("abc  ")},
        {"str cut", [](File& f) { f.writeStr("abcdef", 3); }, bytesOf("abc")},
        {"str whole", [](File& f) { f.writeStr("abc", 0); }, bytesOf("abc")},
        {"str negative", [](File& f) { f.writeStr("abc", -2); }, bytesOf("abc")},
        {"line", [](File& f) { f.writeLine("x y"); }, bytesOf("x y\n")},
        {"buffer then bytes",
         [](File& f)
         {
             f.write(Buffer(bytesOf("AB")));
             f.write(Bytes{0, 'C'});
         },
         {'A', 'B', 0, 'C'}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // All cases share one path; Write mode truncates it, so each case starts from an empty
        // file.
        const std::string path = Utils::combinePath(dir, "w.bin");
        File file(path, File::Write);
        c.write(file);
        // After writing, the size equals the bytes written and nothing remains, so the position
        // sits at the end.
        EXPECT_EQ(file.size(), static_cast<int64_t>(c.expected.size()));
        EXPECT_EQ(file.remaining(), 0);
        file.close();
        EXPECT_EQ(onDisk(path), c.expected);
    }
}

// A file opened for writing can also be read at an offset. A write after those reads still appends
// at the end: 6 + 2 bytes, then "!" at byte 8.
TEST_F(FileTest, WrittenBytesCanBeReadBack)
{
    const std::string path = Utils::combinePath(dir, "rw.bin");
    File file(path, File::Write);
    file.write(bytesOf("HEADER"));
    file.writeInt(0xBEEF, 2);
    EXPECT_EQ(file.size(), 8);
    EXPECT_EQ(file.read(0, 6).data(), bytesOf("HEADER"));
    EXPECT_EQ(file.read(6, 2).data(), (Bytes{0xBE, 0xEF}));
    file.write(bytesOf("!"));
    file.close();
    EXPECT_EQ(onDisk(path), bytesOf("HEADER\xBE\xEF!"));
}

TEST_F(FileTest, OperatingFileJsonAndText)
{
    Utils::makePath(Utils::combinePath(dir, "storage/stage"));
    const std::string path = make("storage/stage/A.B.C", {});
    // The description is passed in, not taken from the name. The fields come from "A.B.C" and the
    // path from its folder.
    const OperatingFile file(path, "D");
    EXPECT_TRUE(file.isOpen());
    const nlohmann::ordered_json expected = {{"fileId", "A"},
                                             {"description", "D"},
                                             {"versionId", "B"},
                                             {"filename", "A.B.C"},
                                             {"path", Utils::combinePath(dir, "storage/stage")}};
    // ordered_json keeps the order of insertion, so comparing the dumps also checks the order of
    // the keys.
    EXPECT_EQ(file.toJson().dump(), expected.dump());
    // The text form is the fileId followed by the description in brackets.
    EXPECT_EQ(file.toString(), "A (D)");
}

TEST_F(FileTest, ExtractToUnpacksATarGzAndReportsFailure)
{
    const std::string source = Utils::combinePath(dir, "src");
    Utils::makePath(source);
    make("src/FA307.bin", bytesOf("blacklist"));
    const std::string archive = Utils::combinePath(dir, "FA307.tar.gz");
    // status starts at -1, so the assertion fails unless execute reports a zero exit status.
    int status = -1;
    Utils::execute({"tar", "-czf", archive, "-C", source, "FA307.bin"}, status);
    ASSERT_EQ(status, 0);

    const std::string target = Utils::combinePath(dir, "out");
    Utils::makePath(target);
    // The unpacked file lands directly in the target folder under its name in the archive.
    EXPECT_TRUE(File(archive, File::Read).extractTo(target));
    EXPECT_EQ(onDisk(Utils::combinePath(target, "FA307.bin")), bytesOf("blacklist"));

    // Not an archive: the unpacker fails and so does the call.
    const std::string garbage = make("X.B.C.D.0000.dat", bytesOf("not a zip"));
    EXPECT_FALSE(File(garbage, File::Read).extractTo(target));
}

} // namespace
