#pragma once

#include "FileExporter.h"
#include "Layout.h"
#include "String.h"

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Backend
{

// One section of a fare policy framework file, with records of class T: a 12-byte section header
// that holds the record count, then that many records of the layout. The section reader and the
// report block are the same for the four sections; only this description differs.
template <class T>
struct Section
{
    const char* code;
    const char* title;
    // printf format of a record's heading in the report, given the record's index from 0.
    const char* heading;
    Layout<T> layout;

    // Reads the section at the file's position. Its code is not compared with this one: the
    // sections are taken in their fixed order.
    std::vector<std::shared_ptr<T>> read(File& file) const
    {
        const Buffer head = file.read(kHeaderSize);
        const auto count = static_cast<uint64_t>(head.readInt(kCountOffset, kCountWidth));
        std::vector<std::shared_ptr<T>> records;
        records.reserve(layout.present(file, count));
        layout.readCounted(file, count,
                           [&](const Buffer& bytes, int offset)
                           {
                               auto record = std::make_shared<T>();
                               layout.read(*record, bytes, offset);
                               records.push_back(std::move(record));
                           });
        return records;
    }

    // The section's block of the report: its title block, then per record the heading, one line
    // per member that has a label, and the rule; an empty line at the end.
    void write(std::ostream& out, const std::vector<std::shared_ptr<T>>& records) const
    {
        FileExporter::writeTitle(
            out, {
                     String::format(" Message ID      : %s", code),
                     String::format(" # of Records    : %d", static_cast<int>(records.size())),
                     String::format(" Description     : %s", title),
                 });
        for (size_t i = 0; i < records.size(); ++i)
        {
            std::string record = String::format(heading, static_cast<int>(i)) + '\n';
            for (const Column<T>& column : layout)
            {
                if (column.line)
                    record += column.line + column.text(*records[i]) + '\n';
            }
            if (!FileExporter::writeLine(out, record + kRecordRule))
                return;
        }
        FileExporter::writeLine(out, "");
    }

private:
    static constexpr int kHeaderSize = 12;
    static constexpr int kCountOffset = 5;
    static constexpr int kCountWidth = 4;
    static constexpr const char* kRecordRule = "------------------------------------------";
};

} // namespace Backend
