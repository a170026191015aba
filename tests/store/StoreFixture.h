#pragma once

// Building blocks of the store tests: a temporary storage tree with its settings file, real ZIP
// archives made with the "zip" program or byte by byte (ZipWriter.h), and card-blacklist contents.

#include "CRC16.h"
#include "Config.h"
#include "String.h"
#include "TempDir.h"
#include "Utils.h"
#include "ZipWriter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace storetest
{

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

inline void writeFile(const std::string& path, const Bytes& content)
{
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
}

inline std::string readText(const std::string& path)
{
    const Bytes bytes = Utils::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// A blacklist: the 32-byte header, then the entries as given.
inline Bytes blacklist(uint32_t identifier, uint8_t logicVersion, const Bytes& version7, const Bytes& entries)
{
    Bytes bytes = {static_cast<uint8_t>(identifier >> 24), static_cast<uint8_t>(identifier >> 16),
                   static_cast<uint8_t>(identifier >> 8), static_cast<uint8_t>(identifier), logicVersion};
    bytes.insert(bytes.end(), version7.begin(), version7.end());
    bytes.resize(32, 0xEE);
    bytes.insert(bytes.end(), entries.begin(), entries.end());
    return bytes;
}

// A temporary storage directory and the settings that point the store at it.
class StorageTree
{
public:
    StorageTree()
    {
        storage = Utils::combinePath(root, "storage");
        Utils::makePath(storage);
        work = Utils::combinePath(root, "work");
        Utils::makePath(work);
    }

    std::string stage() const { return Utils::combinePath(storage, "stage"); }
    std::string exportFolder() const { return Utils::combinePath(storage, "export"); }

    // Writes the archive bytes into the storage directory under
    // "<fileId>.<versionId>.20261201.20261130.<CRC>.dat", the CRC being that of the bytes.
    std::string archive(const std::string& fileId, const std::string& versionId, const Bytes& zip,
                        const std::string& folder = "") const
    {
        const std::string name = String::format("%s.%s.20261201.20261130.%04X.dat", fileId.c_str(),
                                                versionId.c_str(), CRC16::xmodem(0xFFFF, zip));
        const std::string path = Utils::combinePath(folder.empty() ? storage : folder, name);
        writeFile(path, zip);
        return path;
    }

    // A real archive made by the "zip" program from files of the given names and contents;
    // stored without compression when asked, deflated otherwise.
    Bytes zipOf(const std::vector<std::pair<std::string, Bytes>>& files, bool stored = false) const
    {
        std::vector<std::string> args = {"zip", "-q", "-j", "-X"};
        if (stored)
            args.push_back("-0");
        const std::string zipPath = Utils::combinePath(work, "made.zip");
        Utils::deleteFile(zipPath);
        args.push_back(zipPath);
        for (const auto& file : files)
        {
            const std::string path = Utils::combinePath(work, file.first);
            writeFile(path, file.second);
            args.push_back(path);
        }
        int status = -1;
        Utils::execute(args, status);
        EXPECT_EQ(status, 0) << "zip failed";
        const Bytes zip = Utils::readFile(zipPath);
        for (const auto& file : files)
            Utils::deleteFile(Utils::combinePath(work, file.first));
        return zip;
    }

    // Where the settings file of a test lies; Config writes its defaults there.
    std::string settingsPath() const { return Utils::combinePath(root, "veltamc.conf"); }

    // Points the store's settings at this storage directory, with the given clean-up settings.
    void configure(norva::Config& config, int keepCount = 2, int intervalHours = 12) const
    {
        norva::Config::Backend backend = config.backend();
        backend.storagePath = storage;
        backend.cleanupKeepFileCount = keepCount;
        backend.cleanupIntervalHours = intervalHours;
        config.setBackend(backend);
    }

    TempDir temp{"veltamc-store"};
    const std::string root = temp.path;
    std::string storage;
    std::string work;
};

} // namespace storetest
