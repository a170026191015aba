#include "FileManager.h"

#include "Clock.h"
#include "FileExporter.h"
#include "OperatingFile.h"
#include "ReportSpace.h"
#include "String.h"
#include "Unpacker.h"
#include "Utils.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// The store's text reports: one per parsed file of a batch, written after the batch is announced.
namespace Backend
{

namespace
{

// A report name made of fields that may come from a file's content: a path separator or a NUL
// in them must not lead the report out of the export folder.
std::string reportName(const std::string& fileId, const std::string& versionId)
{
    std::string name = String::format("%s.%s.txt", fileId.c_str(), versionId.c_str());
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == '\\' || c == '\0'; }, '_');
    return name;
}

} // namespace

void FileManager::exportFiles(const Files& files, const std::string& folder)
{
    log(Log::Info, "Exporting %d file(s) to : %s", static_cast<int>(files.size()), folder.c_str());
    if (!Utils::pathExists(folder))
        Utils::makePath(folder);
    const double start = Clock::millis();
    int exported = 0;
    for (const auto& file : files)
    {
        const std::string path = Utils::combinePath(folder, reportName(file->fileId(), file->versionId()));
        // A report never takes the space that settings and downloads need.
        ReportSpace space(folder, Unpacker::spaceReserve);
        if (FileExporter::exportTo(path, file))
        {
            ++exported;
        }
        else if (space.exhausted())
        {
            Utils::deleteFile(path);
            log(Log::Error, "ERROR: Could not write file : %s (%s)", String::printableName(path).c_str(),
                std::strerror(ENOSPC));
        }
    }
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " EXPORTING COMPLETE");
    log(Log::Info, "%s", kSeparator);
    log(Log::Info, " Destination path  : %s", folder.c_str());
    log(Log::Info, " Exported          : %d of %d file(s)", exported, static_cast<int>(files.size()));
    log(Log::Info, " Elapsed time      : %.2f msec(s)", Clock::elapsedMillis(start));
    log(Log::Info, "%s", kSeparator);
}

} // namespace Backend
