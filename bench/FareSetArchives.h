#pragma once

#include "FakeBackOffice.h"
#include "String.h"
#include "Utils.h"
#include "ZipWriter.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// The bytes of a FA605 file of one record whose header gives the version.
inline std::vector<uint8_t> fareSetOfOneRecord(const std::string& versionId)
{
    std::vector<uint8_t> bytes(63 + 24, ' ');
    std::copy(versionId.begin(), versionId.end(), bytes.begin() + 32);
    bytes[60] = 0;
    bytes[61] = 1;
    bytes[62] = 0;
    return bytes;
}

// Lays five archives in the storage folder, as the back office names them: five versions of files/5
// FA605 files of one record each (FA605_00000 on). Their paths, the oldest version first.
inline std::vector<std::string> layFareSetVersions(const std::string& storage, int files)
{
    std::vector<std::string> archives;
    for (int version = 1; version <= 5; ++version)
    {
        const std::string versionId = String::format("2026120%d000000", version);
        std::vector<ZipEntry> entries;
        for (int i = 0; i < files / 5; ++i)
            entries.push_back(
                {String::format("FA605_%05d.%s", i, versionId.c_str()), fareSetOfOneRecord(versionId)});
        const std::vector<uint8_t> zip = ZipWriter::build(entries);
        archives.push_back(Utils::combinePath(
            storage,
            FakeBackOffice::archiveName("FA605", String::format("0000000000000%d", version), zip) + ".dat"));
        std::ofstream(archives.back(), std::ios::binary)
            .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
    }
    return archives;
}

// Lays one archive of that many one-line FA790 entries in the storage folder: versions of one
// fileId.
inline void layTextVersions(const std::string& storage, int versions)
{
    std::vector<ZipEntry> entries;
    for (int i = 0; i < versions; ++i)
    {
        const std::string line = String::format("%06d;Please take your ticket and change.\n", i);
        entries.push_back({String::format("FA790.%06d", i), std::vector<uint8_t>(line.begin(), line.end())});
    }
    const std::vector<uint8_t> zip = ZipWriter::build(entries);
    std::ofstream(
        Utils::combinePath(storage, FakeBackOffice::archiveName("FA790", "00000000000001", zip) + ".dat"),
        std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));
}
