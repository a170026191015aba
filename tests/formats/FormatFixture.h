#pragma once

#include "FileExporter.h"
#include "FilesAnswer.h"
#include "OperatingFile.h"
#include "TempDir.h"
#include "Utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

// Byte fixtures of operating files, written into a temporary folder, and their golden JSON forms
// and reports (tests/formats/golden). Run with VELTAMC_UPDATE_GOLDEN=1 to rewrite the golden files
// from the current output.
namespace FormatFixture
{

using Bytes = std::vector<uint8_t>;

inline const std::string kGolden = Utils::combinePath(Utils::getPathFromFilepath(__FILE__), "golden");

// Text padded with blanks (or cut) to the width.
inline Bytes text(const std::string& value, size_t width)
{
    Bytes bytes(value.begin(), value.end());
    bytes.resize(width, ' ');
    return bytes;
}

// An unsigned big-endian integer of the width.
inline Bytes number(uint64_t value, size_t width)
{
    Bytes bytes(width);
    for (size_t i = 0; i < width; ++i)
        bytes[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

inline Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The first count bytes.
inline Bytes cut(Bytes bytes, size_t count)
{
    bytes.resize(count);
    return bytes;
}

inline std::string contents(const std::string& path)
{
    const Bytes bytes = Utils::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

class Files : public ::testing::Test
{
protected:
    std::string make(const std::string& name, const Bytes& content) const
    {
        return temp.write(name, content);
    }

    // The JSON form without "path", which names the temporary folder.
    nlohmann::ordered_json jsonOf(const OperatingFile& file) const
    {
        nlohmann::ordered_json json = file.toJson();
        EXPECT_EQ(json["path"], dir);
        json.erase("path");
        return json;
    }

    // Compares the text with the golden file of that name.
    static void expectGolden(const std::string& text, const std::string& name)
    {
        const std::string golden = Utils::combinePath(kGolden, name);
        if (std::getenv("VELTAMC_UPDATE_GOLDEN"))
            std::ofstream(golden, std::ios::binary) << text;
        EXPECT_EQ(text, contents(golden)) << "golden file " << name;
    }

    // The texts of "files/get" are those of the JSON form, dumped as the MQTT client dumps a
    // value: a plain answer in the form's own key order, a call's answer with every key sorted.
    static void expectAnswersOfJsonForm(const std::shared_ptr<OperatingFile>& file)
    {
        const auto replace = nlohmann::json::error_handler_t::replace;
        EXPECT_EQ(Backend::FilesAnswer::plain(*file), file->toJson().dump(-1, ' ', false, replace));
        const nlohmann::json call = {{"completed", true},
                                     {"data", nlohmann::json::array({nlohmann::json(file->toJson())})}};
        EXPECT_EQ(Backend::FilesAnswer::call({file}), call.dump(-1, ' ', false, replace));
    }

    // The JSON form, the answers' texts and the report of the file against golden/<name>.json
    // and golden/<name>.txt.
    void expectGoldenForms(const std::shared_ptr<OperatingFile>& file, const std::string& name) const
    {
        ASSERT_NE(file, nullptr);
        expectGolden(jsonOf(*file).dump(2) + "\n", name + ".json");
        expectAnswersOfJsonForm(file);
        const std::string report = Utils::combinePath(dir, name + ".txt");
        EXPECT_TRUE(Backend::FileExporter::exportTo(report, file));
        expectGolden(contents(report), name + ".txt");
    }

    TempDir temp{"veltamc-formats"};
    const std::string dir = temp.path;
};

} // namespace FormatFixture
