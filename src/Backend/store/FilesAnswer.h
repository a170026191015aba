#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class JsonText;
class OperatingFile;

namespace Backend
{

// The texts with which "files/get" and "files/list/get" answer, written file by file
// (OperatingFile::writeJson, or the file's entry in the list) into a string measured first: the
// answer costs its own size, not a JSON value per record or per entry.
//
// An answer is known in three steps, each only as far as needed: the least it can take from the
// files' record counts (nothing read), its size counted up to a limit (the records read, nothing
// kept), and its text.
class FilesAnswer
{
public:
    // A call's answer: {"completed":true,"data":[...]}, every object's keys sorted.
    static std::string call(const std::vector<std::shared_ptr<OperatingFile>>& files);
    // A plain answer: the file's JSON form, keys in its own order.
    static std::string plain(const OperatingFile& file);

    // The same answers in steps; the files must outlive the object.
    static FilesAnswer ofCall(const std::vector<std::shared_ptr<OperatingFile>>& files);
    static FilesAnswer ofPlain(const OperatingFile& file);
    // The list of the files: an array of their entries, or JSON null for none; in a call's answer
    // ({"completed":true,"data":...}) when so asked.
    static FilesAnswer ofList(const std::vector<std::shared_ptr<OperatingFile>>& files, bool call);

    // A file's entry in the list: "fileId", "description", "versionId", "filename" and "path".
    static nlohmann::json entry(const OperatingFile& file);

    // The least bytes the text can take.
    uint64_t leastBytes() const { return m_least; }
    // The bytes of the text, counted without keeping it; the count stops as soon as it is past
    // the limit, and is then only the least the text takes.
    uint64_t measure(uint64_t limit) const;
    // The text, written into a string of the size measured.
    std::string text(size_t size) const;

private:
    using WriteFile = void (*)(JsonText&, const OperatingFile&);

    FilesAnswer(std::function<void(JsonText&)> write, uint64_t least);
    // An array of one value per file, written by writeFile, at least leastValues bytes together.
    static FilesAnswer arrayOf(const std::vector<std::shared_ptr<OperatingFile>>& files, bool call,
                               uint64_t leastValues, WriteFile writeFile);
    // The data alone, or in a call's answer.
    static FilesAnswer answerOf(bool call, std::function<void(JsonText&)> writeData, uint64_t leastData);
    // The entry of the file with its keys sorted, as nlohmann::json writes it.
    static void writeEntry(JsonText& out, const OperatingFile& file);

    std::function<void(JsonText&)> m_write;
    uint64_t m_least;
};

} // namespace Backend
