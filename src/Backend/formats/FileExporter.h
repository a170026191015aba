#pragma once

#include <cstddef>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

class File;
class OperatingFile;

namespace Backend
{

class FA307;
class FA308;
class FA605;
class FA606;
class FA607;
class FA612;
class FA701;
class FA702;
class FA703;
class FA704;
class FA706;
class FA790;

// Writes the plain-text report of a parsed operating file.
//
// exportTo picks the writer by the object's fileId() from the kind table (FileExporter.cpp): the
// first row whose code the fileId contains (blacklists) or equals (the other kinds) selects it;
// an object of another class than the row's gives false. Every report has one frame:
//
//   ========================================================      writeTitle
//    Name             : FA307                                     (one line per title item)
//   ========================================================
//   <empty line>
//   -----------------------------------------                     writeTable
//   | #   | cardId         | blacklisted    |
//   -----------------------------------------
//   | row lines, numbered from 1 ...        |
//   -----------------------------------------
//   | Total Entries : <count>
//   -----------------------------------------
//
// Adding a kind FAxxx:
//  1. the writer's declaration below (and `class FAxxx;` beside `class FA307;`),
//     `static bool exportFAxxx(const std::string& path, std::shared_ptr<FAxxx> file);`, defined
//     in FAxxx.cpp: log "[FileExporter] Exporting ...", then openFile, writeTitle, writeTable (or
//     the kind's own sections) and finish;
//  2. one row {"FAxxx", Match::Equals, &exportAs<FAxxx, &FileExporter::exportFAxxx>} in the kind
//     table of FileExporter.cpp, at its place in the order of recognition.
class FileExporter
{
public:
    // How a row of the kind table tests the object's fileId().
    enum class Match
    {
        Contains,
        Equals
    };

    // The column head of a report table: the header line and the dash rule around it.
    struct Head
    {
        std::string header;
        std::string rule;
    };

    // Writes the report of the file to the path; true when it was written completely.
    static bool exportTo(const std::string& path, std::shared_ptr<OperatingFile> file);

    static bool exportFA307(const std::string& path, std::shared_ptr<FA307> file);
    static bool exportFA308(const std::string& path, std::shared_ptr<FA308> file);
    static bool exportFA605(const std::string& path, std::shared_ptr<FA605> file);
    static bool exportFA606(const std::string& path, std::shared_ptr<FA606> file);
    static bool exportFA607(const std::string& path, std::shared_ptr<FA607> file);
    static bool exportFA612(const std::string& path, std::shared_ptr<FA612> file);
    static bool exportFA701(const std::string& path, std::shared_ptr<FA701> file);
    static bool exportFA790(const std::string& path, std::shared_ptr<FA790> file);

    // The blocks of the fare policy framework's sections, appended to its open report.
    static void writeFA702(std::ofstream& out, std::vector<std::shared_ptr<FA702>> records);
    static void writeFA703(std::ofstream& out, std::vector<std::shared_ptr<FA703>> records);
    static void writeFA704(std::ofstream& out, std::vector<std::shared_ptr<FA704>> records);
    static void writeFA706(std::ofstream& out, std::vector<std::shared_ptr<FA706>> records);

    // Opens the report for writing (created or truncated); logs an error when it failed. A
    // report that ReportSpace refuses is not opened, and the stream is bad.
    static std::ofstream openFile(const std::string& path);

    // Writes the line and its line feed when the report may grow by them (ReportSpace); false,
    // with the stream set bad, when it may not.
    static bool writeLine(std::ostream& out, const std::string& line);
    // The rule of '=', the title lines, the rule again and an empty line.
    static void writeTitle(std::ostream& out, const std::vector<std::string>& lines);
    // The title lines of a file under a message header (FA701, FA790): its description, message
    // id, version, revision and apply date.
    static std::vector<std::string> messageTitle(const std::string& description, const std::string& messageId,
                                                 char messageVer, char messageRev,
                                                 const std::string& applyDate);
    // A head whose dash rule is as long as the header line.
    static Head measured(const std::string& header);
    // The head, one line per record made by row(index from 0), the closing rule, the total line
    // (label immediately followed by the count) and the rule.
    static void writeTable(std::ostream& out, const Head& head, size_t count,
                           const std::function<std::string(size_t)>& row, const char* totalLabel);
    // Closes the report; true when the stream saw no error.
    static bool finish(std::ofstream& out);
    // Opens the file's unpacked copy and the report, lets write() fill the report from the copy
    // and closes it (finish). A copy that is gone or changed since it was parsed gives false with
    // the reason logged, and no report is left.
    static bool writeFromCopy(const std::string& path, const OperatingFile& file,
                              const std::function<void(std::ostream&, File& copy)>& write);
};

} // namespace Backend
