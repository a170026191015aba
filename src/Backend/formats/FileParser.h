#pragma once

#include "FA701.h"

#include <memory>
#include <string>
#include <vector>

class File;
class OperatingFile;

namespace Backend
{

class FA307;
class FA308;
class FA605;
class FA606;
class FA607;
class FA612;
class FA702;
class FA703;
class FA704;
class FA706;
class FA790;

// Reads an unpacked operating file into the object of its kind.
//
// The kind is recognised from the path: the first code of the kind table (FileParser.cpp) found
// anywhere in the path, directories included, selects the reader. The store names the part of
// the path to search: the file's path inside its archive, so that the folders it keeps the file
// in never choose the kind. Every reader takes the same
// steps (read<T>): log "[FileParser] Parsing <code> : <file name>", construct the object from the
// path (its constructor opens the file and sets the description), give up with an error line when
// the file is not open, let the object read its header and find its records (T::load), read the
// rest for the stamp of the copy (OperatingFile::stampCopy), close the file. The object keeps
// where its records lie, not the records: its JSON form and report read them from the copy.
// Readers check nothing in the content: what they read is what the object holds.
//
// Adding a kind FAxxx:
//  1. its class in FAxxx.{h,cpp}, derived from OperatingFile, with a constructor taking the path
//     and a member `void load()` that reads the header from the open file and notes where the
//     records lie (a RecordExtent, Layout.h), and its JSON and report reading the records from the
//     copy one at a time (RecordReader);
//  2. the reader's declaration below (and `class FAxxx;` beside `class FA307;`),
//     `static std::shared_ptr<FAxxx> parseFAxxx(const std::string& path);`, defined in FAxxx.cpp
//     as `return read<FAxxx>("FAxxx", path);`;
//  3. one row {"FAxxx", &parseAs<FAxxx, &FileParser::parseFAxxx>} in the kind table of
//     FileParser.cpp, at its place in the order of recognition.
// FileExporter.h says how to add the kind's report.
class FileParser
{
public:
    // The object of the file's kind, or an empty pointer when no kind matches or the file
    // cannot be opened.
    static std::shared_ptr<OperatingFile> parse(const std::string& path);
    // The same, with the kind searched in name alone (the file's path inside its archive).
    static std::shared_ptr<OperatingFile> parse(const std::string& path, const std::string& name);

    static std::shared_ptr<FA307> parseFA307(const std::string& path);
    static std::shared_ptr<FA308> parseFA308(const std::string& path);
    static std::shared_ptr<FA605> parseFA605(const std::string& path);
    static std::shared_ptr<FA606> parseFA606(const std::string& path);
    static std::shared_ptr<FA607> parseFA607(const std::string& path);
    static std::shared_ptr<FA612> parseFA612(const std::string& path);
    static std::shared_ptr<FA701> parseFA701(const std::string& path);
    static std::shared_ptr<FA790> parseFA790(const std::string& path);

    // The header of a fare policy framework file, read from the next 24 bytes.
    static FA701::Header readFA701Header(File& file);
    // The sections of a fare policy framework file, each read from the file's position.
    static std::vector<std::shared_ptr<FA702>> readFA702(File& file);
    static std::vector<std::shared_ptr<FA703>> readFA703(File& file);
    static std::vector<std::shared_ptr<FA704>> readFA704(File& file);
    static std::vector<std::shared_ptr<FA706>> readFA706(File& file);

    // The common reading steps for a kind T with the code given for the log line.
    template <class T>
    static std::shared_ptr<T> read(const char* code, const std::string& path);

private:
    static bool opened(const char* code, File& file);
};

template <class T>
std::shared_ptr<T> FileParser::read(const char* code, const std::string& path)
{
    auto file = std::make_shared<T>(path);
    if (!opened(code, *file))
        return nullptr;
    file->load();
    file->stampCopy();
    file->close();
    return file;
}

} // namespace Backend
