/*
 * Lets FileParser read the card blacklist under code FA307, and lets FileExporter write its
 * report, giving false for a null file.
 */
#include "FA307.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

std::shared_ptr<FA307> FileParser::parseFA307(const std::string& path)
{
    return read<FA307>("FA307", path);
}

bool FileExporter::exportFA307(const std::string& path, std::shared_ptr<FA307> file)
{
    return file && file->writeReport(path);
}

} // namespace Backend
