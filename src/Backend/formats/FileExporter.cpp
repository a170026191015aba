/*
 * Turns a parsed operating file into its text report. exportTo finds the kind's writer by fileId
 * in a fixed table and checks the object's class, and the writers build their output from the
 * shared helpers here. Every line passes through writeLine, which asks ReportSpace for room first,
 * so a report can stop short. writeFromCopy removes a half-written report when the copy changed.
 */
#include "FileExporter.h"

#include "FA307.h"
#include "FA308.h"
#include "FA605.h"
#include "FA606.h"
#include "FA607.h"
#include "FA612.h"
#include "FA701.h"
#include "FA790.h"
#include "Log.h"
#include "OperatingFile.h"
#include "ReportSpace.h"
#include "String.h"
#include "Utils.h"

namespace Backend
{

namespace
{

using Writer = bool (*)(const std::string& path, const std::shared_ptr<OperatingFile>& file);

// An object of another class than the writer's gets no report.
template <class T, bool (*exportKind)(const std::string&, std::shared_ptr<T>)>
bool exportAs(const std::string& path, const std::shared_ptr<OperatingFile>& file)
{
    // The cast fails for an object whose class differs from the row's, such as an object that is
    // not FA790 but has fileId FA790, and then no writer runs.
    auto kind = std::dynamic_pointer_cast<T>(file);
    return kind && exportKind(path, kind);
}

struct KindWriter
{
    const char* code;
    FileExporter::Match match;
    Writer writer;
};

// The kinds in their order of recognition: FA307 and FA308 by a fileId that contains the code
// (a blacklist's fileId is its whole file name), then FA701, FA790, FA605, FA606, FA607 and FA612
// by a fileId equal to it.
const KindWriter kKinds[] = {
    {"FA307", FileExporter::Match::Contains, &exportAs<FA307, &FileExporter::exportFA307>},
    {"FA308", FileExporter::Match::Contains, &exportAs<FA308, &FileExporter::exportFA308>},
    {"FA701", FileExporter::Match::Equals, &exportAs<FA701, &FileExporter::exportFA701>},
    {"FA790", FileExporter::Match::Equals, &exportAs<FA790, &FileExporter::exportFA790>},
    {"FA605", FileExporter::Match::Equals, &exportAs<FA605, &FileExporter::exportFA605>},
    {"FA606", FileExporter::Match::Equals, &exportAs<FA606, &FileExporter::exportFA606>},
    {"FA607", FileExporter::Match::Equals, &exportAs<FA607, &FileExporter::exportFA607>},
    {"FA612", FileExporter::Match::Equals, &exportAs<FA612, &FileExporter::exportFA612>},
};

const char* const kTitleRule = "========================================================";

// Equals needs the whole fileId, so "FA790" matches the FA790 row but "FA790_A" matches none.
// Contains accepts the code anywhere in the fileId.
bool matches(const KindWriter& kind, const std::string& fileId)
{
    return kind.match == FileExporter::Match::Equals ? fileId == kind.code
                                                     : fileId.find(kind.code) != std::string::npos;
}

} // namespace

bool FileExporter::exportTo(const std::string& path, std::shared_ptr<OperatingFile> file)
{
    if (!file)
        return false;
    const std::string fileId = file->fileId();
    for (const auto& kind : kKinds)
    {
        // The first matching row decides: its writer's result is returned even when it is false,
        // and later rows are never tried.
        if (matches(kind, fileId))
            return kind.writer(path, file);
    }
    return false;
}

std::ofstream FileExporter::openFile(const std::string& path)
{
    std::ofstream out;
    // A report that would take an inode of the reserve is not begun; the caller learns why.
    if (!ReportSpace::newFile())
    {
        // The bad bit makes the caller's !out test fail and turns every later insertion into a
        // no-op, without an error line here.
        out.setstate(std::ios::badbit);
        return out;
    }
    out.open(path, std::ios::out | std::ios::trunc);
    if (!out)
        Log::error("[FileExporter] ERROR: could not open for writing : %s",
                   String::printableName(path).c_str());
    return out;
}

bool FileExporter::writeLine(std::ostream& out, const std::string& line)
{
    // The +1 counts the line feed, so a 10-character line asks room for 11 bytes. When room is
    // refused, nothing of the line is written.
    if (!ReportSpace::room(out, line.size() + 1))
        return false;
    out << line << '\n';
    return true;
}

std::vector<std::string> FileExporter::messageTitle(const std::string& description,
                                                    const std::string& messageId, char messageVer,
                                                    char messageRev, const std::string& applyDate)
{
    return {
        String::format(" Description     : %s", description.c_str()),
        String::format(" Message ID      : %s", messageId.c_str()),
        String::format(" Message Ver     : %c", messageVer),
        String::format(" Message Rev     : %c", messageRev),
        String::format(" Apply Date      : %s", applyDate.c_str()),
    };
}

void FileExporter::writeTitle(std::ostream& out, const std::vector<std::string>& lines)
{
    // The results of writeLine are not checked here; the caller learns of a refusal only from the
    // stream state that finish reads at the end.
    writeLine(out, kTitleRule);
    for (const auto& line : lines)
        writeLine(out, line);
    writeLine(out, kTitleRule);
    writeLine(out, "");
}

FileExporter::Head FileExporter::measured(const std::string& header)
{
    return {header, std::string(header.size(), '-')};
}

void FileExporter::writeTable(std::ostream& out, const Head& head, size_t count,
                              const std::function<std::string(size_t)>& row, const char* totalLabel)
{
    writeLine(out, head.rule);
    writeLine(out, head.header);
    writeLine(out, head.rule);
    for (size_t i = 0; i < count; ++i)
    {
        // The first refused row ends the table, so a report cut short has neither a closing rule
        // nor a total line.
        if (!writeLine(out, row(i)))
            return;
    }
    writeLine(out, head.rule);
    writeLine(out, totalLabel + std::to_string(count));
    writeLine(out, head.rule);
}

bool FileExporter::writeFromCopy(const std::string& path, const OperatingFile& file,
                                 const std::function<void(std::ostream&, File& copy)>& write)
{
    try
    {
        // Opening the copy first means that a failure there throws before the report path is
        // opened or truncated.
        const std::unique_ptr<File> copy = file.openCopy();
        std::ofstream out = openFile(path);
        if (!out)
            return false;
        try
        {
            write(out, *copy);
            // The copy is checked after writing, so a copy that changed while the report was being
            // filled is caught too.
            file.checkCopy(*copy);
        }
        catch (const OperatingFile::CopyChanged&)
        {
            out.close();
            // The partial report is deleted before the exception is rethrown to the outer handler,
            // which logs it and returns false.
            Utils::deleteFile(path);
            throw;
        }
        return finish(out);
    }
    catch (const OperatingFile::CopyChanged& e)
    {
        Log::error("[FileExporter] ERROR: %s", e.what());
        return false;
    }
}

bool FileExporter::finish(std::ofstream& out)
{
    // Flushing first makes write errors that are still in the buffer show up before good() is
    // read.
    out.flush();
    const bool written = out.good();
    out.close();
    return written;
}

} // namespace Backend
