/*
 * Reads and exports as FA307 does, but under code FA308; export gives false for a null file,
 * otherwise the report's own result.
 */
#include "FA308.h"

#include "FileExporter.h"
#include "FileParser.h"

namespace Backend
{

std::shared_ptr<FA308> FileParser::parseFA308(const std::string& path)
{
    return read<FA308>("FA308", path);
}

bool FileExporter::exportFA308(const std::string& path, std::shared_ptr<FA308> file)
{
    return file && file->writeReport(path);
}

} // namespace Backend
