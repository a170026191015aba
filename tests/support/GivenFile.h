#pragma once

#include "OperatingFile.h"

#include <string>
#include <utility>

// A parsed file whose fileId and versionId are given, as a kind that reads them from its copy's
// header has them: any copy may hold any version. Nothing is opened: for the tests and
// benchmarks of the store's index.
class GivenFile : public OperatingFile
{
public:
    GivenFile(const std::string& path, std::string fileId, std::string versionId)
        : OperatingFile(path, "given", Unopened{}), m_fileId(std::move(fileId)),
          m_versionId(std::move(versionId))
    {
    }

    std::string fileId() const override { return m_fileId; }
    std::string versionId() const override { return m_versionId; }

private:
    std::string m_fileId;
    std::string m_versionId;
};
