/*
 * Tests the helpers in Utils: path text handling, wildcard matching, file, link and directory
 * operations, running child programs, and hex and decimal byte formatting. File tests work inside
 * their own TempDir, whose "/" operator yields plain string paths. Process tests start programs
 * found on the PATH and read /proc, so they need a Linux system with /bin/sh. The matcher is
 * checked against a table and against a small recursive matcher defined here, on every pair drawn
 * from two lists.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempDir.h"
#include "Utils.h"

namespace fs = std::filesystem;

namespace
{
// Opens in binary mode so embedded NULs and high bytes are written unchanged. The temporary stream
// is flushed and closed at the end of the statement.
void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// Takes the list by value and sorts the copy, for listings whose order depends on the directory.
std::list<std::string> sorted(std::list<std::string> list)
{
    list.sort();
    return list;
}

// The straightforward recursive matcher: at a "*", try the rest of the pattern against every
// rest of the text. Exponential on some patterns, so it only serves as the reference.
bool referenceMatch(const char* text, const char* pattern)
{
    // Consumes literal characters and "?" up to the first star. "?" needs one character, so a text
    // that has already ended fails.
    while (*pattern != '\0' && *pattern != '*')
    {
        if (*text == '\0' || (*pattern != '?' && *pattern != *text))
        {
            return false;
        }
        ++text;
        ++pattern;
    }
    // With no star left, the match holds only if the text is also used up.
    if (*pattern == '\0')
    {
        return *text == '\0';
    }
    // Skips the star. A star at the end of the pattern matches whatever text remains.
    if (*++pattern == '\0')
    {
        return true;
    }
    // Tries the rest of the pattern at each text position, including the empty tail at the
    // terminator. "*ab" against "aab" fails at offset 0 and succeeds at offset 1.
    for (;; ++text)
    {
        if (referenceMatch(text, pattern))
        {
            return true;
        }
        if (*text == '\0')
        {
            return false;
        }
    }
}
} // namespace

TEST(UtilsPathTest, CombinePathJoinsWithOneSeparator)
{
    const struct
    {
        const char* first;
        const char* second;
        const char* expected;
    } cases[] = {
        {"a", "b", "a/b"},    {"a/", "/b", "a/b"},
        {"", "/b", "b"},      {"a", "", "a"},
        {"a//", "b", "a//b"}, {"a", "//b", "a//b"},
        {"", "", ""},         {"base/topic", "status", "base/topic/status"},
    };
    // Exactly one separator is dropped from each side before joining with "/". "a//" + "b" and "a"
    // + "//b" both give "a//b". An empty part yields the other part, as "" + "/b" gives "b".
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.first) + " + " + c.second);
        EXPECT_EQ(c.expected, Utils::combinePath(c.first, c.second));
    }
}

TEST(UtilsPathTest, FileNamePartsAcceptBothSeparators)
{
    const struct
    {
        const char* path;
        const char* filename;
        const char* directory;
        const char* extension;
    } cases[] = {
        {"/a/b/c.dat", "c.dat", "/a/b", ".dat"},
        {"c", "c", "c", ""},
        {"dir\\file.tar.gz", "file.tar.gz", "dir", ".gz"},
        {"/a.b/c", "c", "/a.b", ".b/c"},
        {"/top", "top", "", ""},
        {"dir/", "", "dir", ""},
    };
    // Both "/" and "\\" count as separators. A path with none is its own file name and directory,
    // as "c" shows. The extension is cut at the last dot of the whole path, so "/a.b/c" gives
    // ".b/c".
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.filename, Utils::getFilenameFromFilepath(c.path));
        EXPECT_EQ(c.directory, Utils::getPathFromFilepath(c.path));
        EXPECT_EQ(c.extension, Utils::getFileExtension(c.path));
    }
}

TEST(UtilsPathTest, ChangeFileExtCutsAtTheLastDotAnywhere)
{
    // A directory dot counts as well, so "dir.d/file" becomes "dir.x". With no dot the extension
    // is appended, and an empty one just drops the last part.
    EXPECT_EQ("file.x", Utils::changeFileExt("file.dat", ".x"));
    EXPECT_EQ("dir.x", Utils::changeFileExt("dir.d/file", ".x"));
    EXPECT_EQ("file.x", Utils::changeFileExt("file", ".x"));
    EXPECT_EQ("a.b", Utils::changeFileExt("a.b.c", ""));
}

TEST(UtilsMatchTest, WildcardTable)
{
    const struct
    {
        const char* pattern;
        const char* text;
        bool expected;
    } cases[] = {
        {"*.dat", "a.dat", true},
        {"*.dat", ".dat", true},
        {"*.dat", "a.dat.bak", false},
        {"key/*", "key/x", true},
        {"key/*", "key/", true},
        {"key/*", "key", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"a?c", "abcd", false},
        {"*.d?t", "x.dat", true},
        {"ab*c", "ab", false},
        {"ab*c", "abxyc", true},
        {"", "", true},
        {"", "a", false},
        {"*", "", true},
        {"?", "", false},
        {"**", "abc", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"*a", "bab", false},
        {"*ab", "aab", true},
        {"A*", "abc", false},
        {"[a]", "[a]", true},
        {"\\*", "\\x", true},
    };
    // "*" matches any run, including none, and "?" matches exactly one character. Matching is case
    // sensitive, must cover the whole text, and gives brackets and backslash no special meaning.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(c.expected, Utils::match(c.text, c.pattern));
    }
}

TEST(UtilsMatchTest, AgreesWithTheRecursiveReferenceOnEveryPair)
{
    const char* patterns[] = {"",      "*",   "?",    "**",      "*?",    "?*",    "a",   "a*",
                              "*a",    "*a*", "a*a",  "a*b",     "*ab*",  "a?b",   "?a?", "*a*b*a*",
                              "ab*",   "*b",  "a**b", "*?*?*",   "a*?b",  "b*a*b", "??",  "*.dat",
                              "a*a*a", "?*?", "*aa",  "a*ab*ba", "*b?a*", "ab?*a"};
    const char* texts[] = {"",     "a",     "b",     "aa",    "ab",     "ba",     "bb",    "aaa",  "aab",
                           "aba",  "abb",   "baa",   "bab",   "bba",    "abab",   "baba",  "aaab", "abba",
                           "aabb", "abaab", "babab", "abbba", "aaaaaa", "ababab", "x.dat", ".dat", "a.dat.x"};
    for (const char* pattern : patterns)
    {
        for (const char* text : texts)
        {
            SCOPED_TRACE(std::string(pattern) + " ~ " + text);
            // 30 patterns against 27 texts make 810 pairs.
            EXPECT_EQ(referenceMatch(text, pattern), Utils::match(text, pattern));
        }
    }
}

TEST(UtilsMatchTest, ManyStarsAgainstALongTextEndWithoutBacktrackingBlowUp)
{
    // The recursive form needs about C(200, 10) steps here; the iterative one is quadratic.
    const std::string text(200, 'a');
    // The text has no "b", so no split of the stars can succeed. This is the case where a
    // backtracking matcher would try them all. The second call shows the same pattern succeeding
    // once a "b" is appended.
    EXPECT_FALSE(Utils::match(text, "*a*a*a*a*a*a*a*a*a*a*b"));
    EXPECT_TRUE(Utils::match(text + "b", "*a*a*a*a*a*a*a*a*a*a*b"));
}

TEST(UtilsFileTest, ReadFileGivesAllBytesOrNothing)
{
    TempDir dir("utils");
    // The content holds a NUL and a 0xff byte, so only a byte-exact read passes.
    const std::string content("a\0b\n\xff", 5);
    writeFile(dir / "f.bin", content);
    const std::vector<unsigned char> bytes = Utils::readFile(dir / "f.bin");
    EXPECT_EQ(std::vector<unsigned char>(content.begin(), content.end()), bytes);
    // A missing file and an empty file both give an empty vector, so callers cannot tell them
    // apart by the result.
    EXPECT_TRUE(Utils::readFile(dir / "missing").empty());
    writeFile(dir / "empty", "");
    EXPECT_TRUE(Utils::readFile(dir / "empty").empty());
    // A path that opens but cannot be read gives no bytes instead of an exception.
    EXPECT_NO_THROW(EXPECT_TRUE(Utils::readFile(dir.path).empty()));
    // Larger than one read: every byte arrives, in order.
    std::string large(200000, '\0');
    // i * 7 modulo 256 cycles through all 256 byte values, so a misplaced or repeated chunk
    // changes the comparison.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7);
    writeFile(dir / "large", large);
    EXPECT_EQ(Utils::readFile(dir / "large"), std::vector<unsigned char>(large.begin(), large.end()));
}

TEST(UtilsFileTest, ExistsMoveAndDelete)
{
    TempDir dir("utils");
    writeFile(dir / "a", "x");
    // fileExists is true for the directory as well as the file, while pathExists is true for the
    // directory only.
    EXPECT_TRUE(Utils::fileExists(dir / "a"));
    EXPECT_TRUE(Utils::fileExists(dir.path));
    EXPECT_FALSE(Utils::pathExists(dir / "a"));
    EXPECT_TRUE(Utils::pathExists(dir.path));

    EXPECT_TRUE(Utils::moveFile(dir / "a", dir / "b"));
    EXPECT_FALSE(Utils::fileExists(dir / "a"));
    EXPECT_TRUE(Utils::fileExists(dir / "b"));
    // moveFile and deleteFile both return false once the source is gone.
    EXPECT_FALSE(Utils::moveFile(dir / "a", dir / "c"));

    EXPECT_TRUE(Utils::deleteFile(dir / "b"));
    EXPECT_FALSE(Utils::deleteFile(dir / "b"));
    EXPECT_FALSE(Utils::fileExists(dir / "b"));
}

TEST(UtilsFileTest, SymlinksAreSeenAndResolved)
{
    TempDir dir("utils");
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    // isSymlink reports on the link itself, not its target. readSymlink returns a path that is not
    // a link unchanged.
    EXPECT_TRUE(Utils::isSymlink(dir / "link"));
    EXPECT_FALSE(Utils::isSymlink(dir / "real"));
    EXPECT_TRUE(Utils::pathExists(dir / "link"));
    EXPECT_EQ(dir / "real", Utils::readSymlink(dir / "link"));
    EXPECT_EQ(dir / "real", Utils::readSymlink(dir / "real"));

    const std::string canonical = fs::canonical(dir.path).string();
    // realPath resolves "..", links and the temporary directory's own path to canonical form. A
    // path that does not exist comes back as given.
    EXPECT_EQ(canonical + "/real", Utils::realPath(dir / "link/../link"));
    EXPECT_EQ(dir / "nowhere/x", Utils::realPath(dir / "nowhere/x"));
}

TEST(UtilsDirectoryTest, ListingSkipsHiddenEntriesAndSortsByKind)
{
    TempDir dir("utils");
    writeFile(dir / "a.dat", "");
    writeFile(dir / ".hidden.dat", "");
    writeFile(dir / "c.txt", "");
    fs::create_directory(dir / "b.dat");
    fs::create_directory(dir / ".git");

    // Names starting with a dot are skipped. listFiles returns regular files only and
    // listDirectories directories only. An empty pattern matches everything, and a trailing slash
    // on the directory does not double the separator in the results.
    EXPECT_EQ(std::list<std::string>{dir / "a.dat"}, Utils::listFiles(dir.path, "*.dat"));
    EXPECT_EQ((std::list<std::string>{dir / "a.dat", dir / "c.txt"}), sorted(Utils::listFiles(dir.path, "")));
    EXPECT_EQ(std::list<std::string>{dir / "b.dat"}, Utils::listDirectories(dir.path, ""));
    EXPECT_EQ(std::list<std::string>{dir / "b.dat"}, Utils::listDirectories(dir.path + "/", "b*"));
    EXPECT_TRUE(Utils::listDirectories(dir.path, "*.txt").empty());
}

TEST(UtilsDirectoryTest, ListingAppendsAndReportsAMissingDirectory)
{
    TempDir dir("utils");
    writeFile(dir / "x", "");
    std::list<std::string> list{"kept"};
    // The InDir forms append to the caller's list. They return false for a missing directory and
    // leave the list alone, as the unchanged size of 2 shows.
    EXPECT_TRUE(Utils::listFilesInDir(dir.path, list, ""));
    EXPECT_EQ((std::list<std::string>{"kept", dir / "x"}), list);
    EXPECT_FALSE(Utils::listFilesInDir(dir / "missing", list, ""));
    EXPECT_FALSE(Utils::listDirectoriesInDir(dir / "missing", list, ""));
    EXPECT_EQ(2u, list.size());
    EXPECT_TRUE(Utils::listFiles(dir / "missing", "*").empty());
}

TEST(UtilsDirectoryTest, MakePathCreatesEveryMissingLevel)
{
    TempDir dir("utils");
    const std::string deep = dir / "one/two/three";
    // makePath returns true when the directory already exists, also with a trailing slash. It
    // returns false for an empty path, for an existing regular file and for a path below one.
    EXPECT_TRUE(Utils::makePath(deep));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_TRUE(Utils::makePath(deep));
    EXPECT_TRUE(Utils::makePath(deep + "/"));
    EXPECT_FALSE(Utils::makePath(""));

    writeFile(dir / "file", "");
    EXPECT_FALSE(Utils::makePath(dir / "file"));
    EXPECT_FALSE(Utils::makePath(dir / "file/below"));
}

TEST(UtilsDirectoryTest, RemovePathRemovesTreesWithoutFollowingLinks)
{
    TempDir dir("utils");
    fs::create_directories(dir / "tree/sub/deeper");
    writeFile(dir / "tree/sub/deeper/f", "x");
    writeFile(dir / "tree/.hidden", "x");
    fs::create_directory(dir / "outside");
    writeFile(dir / "outside/keep", "x");
    fs::create_directory_symlink(dir / "outside", dir / "tree/link");

    // The link inside the tree is removed as a link, not followed, so the file it points to
    // survives. A path that never existed counts as removed.
    EXPECT_TRUE(Utils::removePath(dir / "tree"));
    EXPECT_FALSE(fs::exists(dir / "tree"));
    EXPECT_TRUE(fs::exists(dir / "outside/keep"));

    writeFile(dir / "single", "x");
    EXPECT_TRUE(Utils::removePath(dir / "single"));
    EXPECT_FALSE(fs::exists(dir / "single"));
    EXPECT_TRUE(Utils::removePath(dir / "never-there"));
}

TEST(UtilsProcessTest, ExecuteCollectsOutputAndExitStatus)
{
    int status = 99;
    // Returns the child's standard output and stores its exit code in status. Output written
    // before a non-zero exit is still returned.
    EXPECT_EQ("hello world\n", Utils::execute({"echo", "hello", "world"}, status));
    EXPECT_EQ(0, status);

    EXPECT_EQ("partial", Utils::execute({"/bin/sh", "-c", "printf partial; exit 3"}, status));
    EXPECT_EQ(3, status);

    EXPECT_EQ("two words\n", Utils::execute({"printf", "%s\\n", "two words"}));
}

TEST(UtilsProcessTest, ExecutePassesArgumentsWithoutAShell)
{
    TempDir dir("utils");
    int status = 0;
    const std::string tricky = "x; touch " + (dir / "pwned") + " $(id)";
    // The argument list reaches the program directly, so ";" and "$(...)" are printed as text and
    // no file is created.
    EXPECT_EQ(tricky + "\n", Utils::execute({"echo", tricky}, status));
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(UtilsProcessTest, ExecuteReportsWhatCannotRunOrDidNotEnd)
{
    int status = 0;
    // A program that cannot start, an empty argument list and a child killed by a signal all give
    // empty output and status -1.
    EXPECT_EQ("", Utils::execute({"no-such-program-anywhere"}, status));
    EXPECT_EQ(-1, status);
    EXPECT_EQ("", Utils::execute({}, status));
    EXPECT_EQ(-1, status);
    EXPECT_EQ("", Utils::execute({"/bin/sh", "-c", "kill -KILL $$"}, status));
    EXPECT_EQ(-1, status);
}

TEST(UtilsProcessTest, ExecuteReadsOutputLargerThanThePipe)
{
    int status = -1;
    // 300000 bytes exceed a Linux pipe's default buffer, so the parent has to read while the child
    // is still writing for the call to return.
    const std::string output = Utils::execute({"head", "-c", "300000", "/dev/zero"}, status);
    EXPECT_EQ(300000u, output.size());
    EXPECT_EQ(0, status);
}

TEST(UtilsProcessTest, FileSizeLimitStopsAChildThatWritesMore)
{
    TempDir dir("utils");
    struct Case
    {
        const char* name;
        const char* bytes;
        int status;
        uintmax_t size;
    };
    // The third argument caps the bytes a child may write to a file. Writing exactly 100 ends
    // normally, while trying to write 1000 stops at 100 with status -1. "exec" makes head replace
    // the shell, so the limit applies to head itself.
    const Case cases[] = {
        {"within the limit", "100", 0, 100},
        {"beyond the limit: stopped at it", "1000", -1, 100},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "written";
        int status = 99;
        Utils::execute({"/bin/sh", "-c", std::string("exec head -c ") + c.bytes + " /dev/zero > " + path},
                       status, 100);

        EXPECT_EQ(c.status, status);
        EXPECT_EQ(c.size, fs::file_size(path));
        // Removed so the next case starts without the file.
        fs::remove(path);
    }
}

TEST(UtilsProcessTest, LimitedChildReportsItsErrorsWithItsOutputAndHoldsNoDescriptor)
{
    TempDir dir("utils");
    const int file = open((dir / "open").c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(file, 0);
    int status = 0;

    // With a limit set, standard error is collected in the same output as standard output. The
    // descriptor opened above without close-on-exec must not reach the child, so "open" never
    // appears.
    const std::string script =
        "echo out; echo err >&2; [ -e /proc/$$/fd/" + std::to_string(file) + " ] && echo open; exit 0";
    EXPECT_EQ("out\nerr\n", Utils::execute({"/bin/sh", "-c", script}, status, 1000));
    EXPECT_EQ(0, status);
    EXPECT_EQ("", Utils::execute({"no-such-program-anywhere"}, status, 1000));
    EXPECT_EQ(-1, status);

    close(file);
}

// The service blocks its termination signals in every thread, and a library may ignore one (exec
// keeps both): the program still gets every signal with its default action.
TEST(UtilsProcessTest, AProgramStartsWithNoSignalBlockedOrIgnored)
{
    // Blocks five signals in this thread and ignores SIGPIPE and SIGUSR2. The old mask and
    // handlers are restored before the expectation, so a failure leaves the test process as it
    // was.
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1})
        sigaddset(&blocked, signal);
    sigset_t previousMask;
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previousPipe;
    struct sigaction previousUsr2;
    sigaction(SIGPIPE, &ignore, &previousPipe);
    sigaction(SIGUSR2, &ignore, &previousUsr2);

    // /proc/self here is grep's own process, so its blocked and ignored masks are the child's.
    const std::string status = Utils::execute({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"});

    sigaction(SIGUSR2, &previousUsr2, nullptr);
    sigaction(SIGPIPE, &previousPipe, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    EXPECT_EQ(status, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(UtilsProcessTest, ChildGetsNullInputAndNoInheritedDescriptors)
{
    TempDir dir("utils");
    // Descriptors opened without close-on-exec, as a library might leave them.
    const int file = open((dir / "open").c_str(), O_CREAT | O_RDWR, 0600);
    const int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(file, 0);
    ASSERT_GE(sock, 0);

    // The child's standard input is /dev/null.
    EXPECT_EQ("/dev/null\n", Utils::execute({"readlink", "/proc/self/fd/0"}));
    const std::string script = "for fd in " + std::to_string(file) + " " + std::to_string(sock) +
                               "; do [ -e /proc/$$/fd/$fd ] && echo open $fd; done; echo checked";
    // Neither the file nor the socket may be open in the child. "checked" alone shows the loop
    // ran.
    EXPECT_EQ("checked\n", Utils::execute({"/bin/sh", "-c", script}));
    // A child that reads its input ends at once instead of waiting on the service's input.
    EXPECT_EQ("", Utils::execute({"cat"}));

    close(file);
    close(sock);
}

TEST(UtilsProcessTest, ProcessAndPathQueries)
{
    // getProcessId gives the pid as decimal text. getAppPath is the directory of the executable
    // that /proc/self/exe points to.
    EXPECT_EQ(std::to_string(getpid()), Utils::getProcessId());

    char exe[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", exe, sizeof(exe) - 1), 0);
    EXPECT_EQ(fs::path(exe).parent_path().string(), Utils::getAppPath());

    const std::string before = fs::current_path().string();
    EXPECT_EQ(before, Utils::getCurrPath());
    TempDir dir("utils");
    // changeToPath returns the path on success and an empty string on failure. getCurrPath then
    // shows the canonical form. The last call returns to the starting directory so later tests are
    // unaffected.
    EXPECT_EQ(dir.path, Utils::changeToPath(dir.path));
    EXPECT_EQ(fs::canonical(dir.path).string(), Utils::getCurrPath());
    EXPECT_EQ("", Utils::changeToPath(dir / "missing"));
    EXPECT_EQ(Utils::getAppPath(), Utils::changeToAppPath());
    EXPECT_EQ(Utils::getAppPath(), Utils::getCurrPath());
    EXPECT_EQ(before, Utils::changeToPath(before));
}

TEST(UtilsBytesTest, DumpPadsTheLastLineUnderTheAsciiColumn)
{
    std::ostringstream out;
    Utils::dump({'A', 'B', '\n'}, out, 16, true);
    // At 16 bytes per line the hex field is 48 characters wide. Three bytes fill 9 of them, so 39
    // spaces pad before " | ". The non-printable '\n' shows as '.'.
    EXPECT_EQ("41 42 0a " + std::string(39, ' ') + " | AB.\n", out.str());
}

TEST(UtilsBytesTest, DumpTable)
{
    const std::vector<unsigned char> five{0x00, 'a', 0x7f, 'z', 0xff};
    const struct
    {
        const char* name;
        std::vector<unsigned char> bytes;
        size_t perLine;
        bool ascii;
        const char* expected;
    } cases[] = {
        {"empty", {}, 16, true, ""},
        {"full lines", five, 5, true, "00 61 7f 7a ff  | .a.z.\n"},
        {"two lines", five, 3, true, "00 61 7f  | .a.\n7a ff     | z.\n"},
        {"no column", five, 2, false, "00 61 \n7f 7a \nff \n"},
        {"width 0 is one line", five, 0, false, "00 61 7f 7a ff \n"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::ostringstream out;
        Utils::dump(c.bytes, out, c.perLine, c.ascii);
        EXPECT_EQ(c.expected, out.str());
    }
}

TEST(UtilsBytesTest, DumpRestoresTheStreamFormat)
{
    std::ostringstream out;
    out << std::setfill('*');
    Utils::dump({0x10}, out, 4, false);
    // The fill '*' and decimal output must survive the call, so 10 pads as "**10".
    out << std::setw(4) << 10;
    EXPECT_EQ("10 \n**10", out.str());
}

TEST(UtilsBytesTest, PrintVectorBreaksEverySixteenBytes)
{
    std::ostringstream empty;
    // Prints "Size : n" and then 16 bytes per line as two hex digits and a space. An empty vector
    // yields one empty line. The 255 printed afterwards shows the stream is back in decimal.
    Utils::printVector({}, empty);
    EXPECT_EQ("Size : 0\n\n", empty.str());

    std::vector<unsigned char> bytes(17);
    for (size_t i = 0; i < bytes.size(); ++i)
    {
        bytes[i] = static_cast<unsigned char>(i * 15);
    }
    std::ostringstream out;
    Utils::printVector(bytes, out);
    out << 255;
    EXPECT_EQ("Size : 17\n00 0f 1e 2d 3c 4b 5a 69 78 87 96 a5 b4 c3 d2 e1 \nf0 \n255", out.str());
}

TEST(UtilsBytesTest, DecToBCDGivesOneDigitPerByte)
{
    // One byte per decimal digit, most significant first. 0 gives one zero byte, a negative number
    // gives nothing, and INT_MAX gives its ten digits.
    EXPECT_EQ((std::vector<unsigned char>{1, 2, 3, 4}), Utils::decToBCD(1234));
    EXPECT_EQ((std::vector<unsigned char>{0}), Utils::decToBCD(0));
    EXPECT_EQ((std::vector<unsigned char>{1, 0, 0}), Utils::decToBCD(100));
    EXPECT_TRUE(Utils::decToBCD(-5).empty());
    EXPECT_EQ((std::vector<unsigned char>{2, 1, 4, 7, 4, 8, 3, 6, 4, 7}), Utils::decToBCD(INT_MAX));
}
