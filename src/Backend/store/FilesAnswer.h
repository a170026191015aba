#pragma once

#include <memory>
#include <string>
#include <vector>

class OperatingFile;

namespace Backend
{

// The texts with which "files/get" answers, written file by file (OperatingFile::writeJson) into
// a string measured first: the answer costs its own size, not a JSON value per record.
class FilesAnswer
{
public:
    // A call's answer: {"completed":true,"data":[...]}, every object's keys sorted.
    static std::string call(const std::vector<std::shared_ptr<OperatingFile>>& files);
    // A plain answer: the file's JSON form, keys in its own order.
    static std::string plain(const OperatingFile& file);
};

} // namespace Backend
