// The command line: parsed in-process, and the program's outside behaviour with the real binary.

#include "CLI.h"

#include "Date.h"
#include "Helpers.h"
#include "ServiceFixture.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace servicetest;

namespace
{

// Operator-password ciphers made with an independent DES tool (openssl enc, zero padding):
// "123456" under the DES key "12345678", "7654321" under the two-key triple-DES key
// "0123456789ABCDEF".
const char* const kDesKey = "12345678";
// Sixteen hex digits are one eight-byte DES block, so the six-character plain text fits in a
// single zero-padded block.
const char* const kDesCipher = "B80A17BDEC2DEE79";
const char* const kTdesKey = "0123456789ABCDEF";
// This is also sixteen hex digits, one eight-byte block, which holds the seven-character plain
// text with one byte of zero padding.
const char* const kTdesCipher = "7B13E3A2AEB6688F";

// The form the compiler gives its date in: "Mmm dd yyyy", a one-digit day padded with a blank.
// Read as a date and written again, it is the same text.
bool isCompilerDate(const std::string& date)
{
    // The eleven characters are 3 for the month, 2 for the day, 4 for the year and two blanks. %d
    // reads the day and %e writes it blank-padded, so "Dec  4 2026" comes back unchanged, while
    // "Dec 04 2026" would come back as "Dec  4 2026" and fail.
    return date.size() == 11 && Date::fromString(date, "%b %d %Y").toString("%b %e %Y") == date;
}

// Builds an argv the way main receives it: the program name first, the given arguments after it,
// and a null pointer last.
CLI::Options parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "veltamc");
    std::vector<char*> argv;
    // Each pointer aims into a string inside args, so args must not grow or shrink after this
    // loop. Reallocation would leave every pointer dangling.
    for (auto& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    // The options point into the arguments: copy the texts before they go.
    CLI::Options options = CLI::parse(static_cast<int>(args.size()), argv.data());
    // These strings are static so the copied texts outlive this call. Each call overwrites them,
    // so only the Options from the latest parse stay valid.
    static std::string conf, cipher;
    conf = options.confPath;
    options.confPath = conf.c_str();
    // decryptCipher stays null when no --decrypt was given, and then there is nothing to copy.
    if (options.decryptCipher)
    {
        cipher = options.decryptCipher;
        options.decryptCipher = cipher.c_str();
    }
    return options;
}

TEST(CLITest, ParseReadsOptionsInOrder)
{
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        CLI::Action action;
        int verbosity;
        bool useStderr;
        bool useColor;
        std::string confPath;
        const char* cipher;
    };
    // Seven v's give a verbosity of 5. Of -h and -V, the one given first decides the action. In
    // "conf without name", the -v read before the failing -f still counts, and the path keeps its
    // default.
    const Case cases[] = {
        {"defaults", {}, CLI::Action::Run, 0, false, false, "veltamc.conf", nullptr},
        {"short flags grouped", {"-ecvv"}, CLI::Action::Run, 2, true, true, "veltamc.conf", nullptr},
        {"long flags",
         {"--stderr", "--color", "--verbose", "--conf", "x.conf"},
         CLI::Action::Run,
         1,
         true,
         true,
         "x.conf",
         nullptr},
        {"verbosity stops at five", {"-vvvvvvv"}, CLI::Action::Run, 5, false, false, "veltamc.conf", nullptr},
        {"later value wins",
         {"-f", "a.conf", "-f", "b.conf"},
         CLI::Action::Run,
         0,
         false,
         false,
         "b.conf",
         nullptr},
        {"non-option ignored",
         {"/path/to/files/", "-v"},
         CLI::Action::Run,
         1,
         false,
         false,
         "veltamc.conf",
         nullptr},
        {"decrypt",
         {"--decrypt", "ABCD", "-f", "k.conf"},
         CLI::Action::Decrypt,
         0,
         false,
         false,
         "k.conf",
         "ABCD"},
        {"help first", {"-h", "-V"}, CLI::Action::Usage, 0, false, false, "veltamc.conf", nullptr},
        {"version first", {"-V", "-h"}, CLI::Action::Version, 0, false, false, "veltamc.conf", nullptr},
        {"unknown option", {"-x"}, CLI::Action::Error, 0, false, false, "veltamc.conf", nullptr},
        {"conf without name", {"-v", "-f"}, CLI::Action::Error, 1, false, false, "veltamc.conf", nullptr},
        {"decrypt without cipher",
         {"--decrypt"},
         CLI::Action::Error,
         0,
         false,
         false,
         "veltamc.conf",
         nullptr},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const CLI::Options options = parse(c.args);
        EXPECT_EQ(options.action, c.action);
        EXPECT_EQ(options.verbosity, c.verbosity);
        EXPECT_EQ(options.useStderr, c.useStderr);
        EXPECT_EQ(options.useColor, c.useColor);
        EXPECT_EQ(options.confPath, c.confPath);
        // Nullness is checked on its own first, so a cipher that is missing or unexpected fails
        // here instead of handing a null pointer to EXPECT_STREQ.
        EXPECT_EQ(options.decryptCipher == nullptr, c.cipher == nullptr);
        if (c.cipher && options.decryptCipher)
        {
            EXPECT_STREQ(options.decryptCipher, c.cipher);
        }
    }
}

TEST(CLITest, BannerAndUsageTexts)
{
    const std::string banner = CLI::appInfo();
    // rfind with a start position of 0 can only match at the beginning, so this checks that the
    // banner starts with this text.
    EXPECT_EQ(banner.rfind("veltamc v0.0.34 (", 0), 0u);
    EXPECT_EQ(banner.back(), '\n');
    // "Dec  4 2026, 10:23:03": the compiler's date, the day in two places, then the time.
    // Only its form is judged: this file and the program's are compiled at their own times,
    // which can fall on different days (a build across midnight, or one file rebuilt later).
    const std::string date = CLI::buildDate();
    EXPECT_TRUE(isCompilerDate(date)) << date;
    // The banner must place the date between " (" and ", ".
    EXPECT_NE(banner.find(" (" + date + ", "), std::string::npos);

    const std::string usage = CLI::appUsage();
    std::vector<std::string> lines;
    // Only text that ends in a newline becomes a line. Fourteen lines mean fourteen newlines, and
    // an empty lines[13] means the usage text ends with a blank line.
    for (size_t start = 0, end; (end = usage.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(usage.substr(start, end - start));
    ASSERT_EQ(lines.size(), 14u);
    EXPECT_EQ(lines[1], "  veltamc [options] /path/to/files/");
    EXPECT_EQ(lines[8], "  -f, --conf    : Configuration file. Default is 'veltamc.conf'.");
    EXPECT_EQ(lines[11], "  veltamc -ecvv --conf veltamc.conf");
    EXPECT_EQ(lines[12], "  veltamc --decrypt 3C9A0E71B24F86D5");
    EXPECT_EQ(lines[13], "");
}

class CLIBinaryTest : public ::testing::Test
{
protected:
    // Writes a settings file whose only content is the key under backend.operatorPassKey, and
    // returns its path.
    std::string writeKey(const std::string& name, const std::string& key)
    {
        const std::string path = Utils::combinePath(dir, name);
        writeJson(path, {{"backend", {{"operatorPassKey", key}}}});
        return path;
    }

    // temp must be declared before dir: members are built in declaration order, and dir copies
    // temp.path.
    TempDir temp{"veltamc-cli"};
    const std::string dir = temp.path;
};

TEST_F(CLIBinaryTest, HelpVersionAndBadOptions)
{
    // Given -V before -h, the program prints only the banner and exits with 0.
    const ProgramRun version = runBinary({"-V", "-h"}, dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, CLI::appInfo());

    const ProgramRun help = runBinary({"--help"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, CLI::appInfo() + CLI::appUsage());

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-x"}, std::vector<std::string>{"-f"}})
    {
        SCOPED_TRACE(args[0]);
        const ProgramRun bad = runBinary(args, dir);
        EXPECT_EQ(bad.status, 1);
        // For a bad option, the banner and the parse error go to stdout and the exit status is 1.
        EXPECT_EQ(bad.out, CLI::appInfo() + "ERROR: Could not parse arguments\n");
        EXPECT_FALSE(bad.err.empty()); // getopt's own diagnostic
    }
}

TEST_F(CLIBinaryTest, DecryptWithTheKeyOfTheSettingsFile)
{
    struct Case
    {
        const char* name;
        const char* key;
        const char* cipher;
        const char* plain;
    };
    const Case cases[] = {
        {"DES", kDesKey, kDesCipher, "123456"},
        {"triple DES", kTdesKey, kTdesCipher, "7654321"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string conf = writeKey("key.conf", c.key);
        // The file's text is kept so the test can check that decrypting does not rewrite the
        // settings file.
        const std::string before = readText(conf);
        // The trailing directory is ignored in decrypt mode. Only the cipher and the key from
        // --conf matter.
        const ProgramRun run = runBinary({"--conf", conf, "--decrypt", c.cipher, "/ignored/dir"}, dir);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::string prefix = CLI::appInfo() + "Plain : " + c.plain + "\nHash  : ";
        ASSERT_EQ(run.out.rfind(prefix, 0), 0u) << run.out;
        // The hash is read as the 64 characters that follow "Hash  : ".
        const std::string hash = run.out.substr(prefix.size(), 64);
        const size_t saltAt = run.out.find("Salt  : ");
        ASSERT_NE(saltAt, std::string::npos);
        // The salt runs from just after the eight characters of "Salt  : " to the end of that
        // line.
        const std::string salt = run.out.substr(saltAt + 8, run.out.find('\n', saltAt) - saltAt - 8);
        // The hash is recomputed from the expected plain text and the printed salt, so a wrong
        // plain text or salt would not match.
        EXPECT_EQ(hash, Helpers::hashOperatorPassword(c.plain, salt));
        EXPECT_EQ(readText(conf), before);
    }
}

TEST_F(CLIBinaryTest, DecryptFailures)
{
    // This key is eight characters like kDesKey but different, so decryption runs and fails.
    const std::string wrongKey = writeKey("wrong.conf", "87654321");
    const std::string emptyKey = writeKey("empty.conf", "");
    const std::string missing = Utils::combinePath(dir, "missing.conf");
    const std::string noDecrypt = CLI::appInfo();
    struct Case
    {
        const char* name;
        std::string conf;
        const char* cipher;
        int status;
        std::string out;
        const char* err;
    };
    // A failed decryption exits with 255, prints only the banner on stdout and writes the error to
    // stderr. A malformed hex cipher exits with 1, writes its message to stdout and leaves stderr
    // empty, even when the key file is empty. "ABC" has three digits, and "ZZ" has no hex digits.
    const Case cases[] = {
        {"no settings file", missing, kDesCipher, 255, noDecrypt,
         "ERROR: Could not decrypt the provided cipher\n"},
        {"empty key", emptyKey, kDesCipher, 255, noDecrypt, "ERROR: Could not decrypt the provided cipher\n"},
        {"wrong key", wrongKey, kDesCipher, 255, noDecrypt, "ERROR: Could not decrypt the provided cipher\n"},
        {"odd length", emptyKey, "ABC", 1, noDecrypt + "ERROR: Odd length!\n", ""},
        {"not hex", emptyKey, "ZZ", 1, noDecrypt + "ERROR: Not a hex digit!\n", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const ProgramRun run = runBinary({"-f", c.conf, "-d", c.cipher}, dir);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
    // The failed run must not create the settings file it could not find.
    EXPECT_FALSE(Utils::fileExists(missing));
}

} // namespace
