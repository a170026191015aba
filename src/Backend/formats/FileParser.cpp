#include "FileParser.h"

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
#include "String.h"
#include "Utils.h"

namespace Backend
{

namespace
{

using Reader = std::shared_ptr<OperatingFile> (*)(const std::string& path);

template <class T, std::shared_ptr<T> (*parseKind)(const std::string&)>
std::shared_ptr<OperatingFile> parseAs(const std::string& path)
{
    return parseKind(path);
}

struct KindReader
{
    const char* code;
    Reader reader;
};

// The kinds in their order of recognition: FA307, FA308, FA701, FA790, FA605, FA606, FA607, FA612.
// The first code found anywhere in the path wins, so a path holding both FA605 and FA790 is read
// as FA790.
const KindReader kKinds[] = {
    {"FA307", &parseAs<FA307, &FileParser::parseFA307>}, {"FA308", &parseAs<FA308, &FileParser::parseFA308>},
    {"FA701", &parseAs<FA701, &FileParser::parseFA701>}, {"FA790", &parseAs<FA790, &FileParser::parseFA790>},
    {"FA605", &parseAs<FA605, &FileParser::parseFA605>}, {"FA606", &parseAs<FA606, &FileParser::parseFA606>},
    {"FA607", &parseAs<FA607, &FileParser::parseFA607>}, {"FA612", &parseAs<FA612, &FileParser::parseFA612>},
};

} // namespace

std::shared_ptr<OperatingFile> FileParser::parse(const std::string& path)
{
    return parse(path, path);
}

std::shared_ptr<OperatingFile> FileParser::parse(const std::string& path, const std::string& name)
{
    for (const auto& kind : kKinds)
    {
        if (name.find(kind.code) != std::string::npos)
            return kind.reader(path);
    }
    Log::warning("[FileParser] WARN: No parser for file : %s",
                 String::printableName(Utils::getFilenameFromFilepath(path)).c_str());
    return nullptr;
}

bool FileParser::opened(const char* code, File& file)
{
    Log::info("[FileParser] Parsing %s : %s", code, String::printableName(file.filename()).c_str());
    if (file.isOpen())
        return true;
    Log::error("[FileParser] ERROR: Could not open file : %s",
               String::printableName(file.filepath()).c_str());
    return false;
}

} // namespace Backend
