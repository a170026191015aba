#pragma once

#include "FileExporter.h"
#include "Layout.h"
#include "String.h"

#include <cstdint>
#include <functional>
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

    // Reads the section header at the file's position and reads on past the records it
    // announces (as far as they begin in the file). Its code is not compared with this one: the
    // sections are taken in their fixed order.
    RecordExtent locate(File& file) const
    {
        const Buffer head = file.read(kHeaderSize);
        return layout.locate(file, static_cast<uint64_t>(head.readInt(kCountOffset, kCountWidth)));
    }

    // Reads the section at the file's position into one object per record.
    std::vector<std::shared_ptr<T>> read(File& file) const
    {
        const Buffer head = file.read(kHeaderSize);
        const auto count =
            layout.present(file, static_cast<uint64_t>(head.readInt(kCountOffset, kCountWidth)));
        ChunkReader chunks(file, layout.size(), count);
        std::vector<std::shared_ptr<T>> records;
        records.reserve(count);
        for (uint64_t i = 0; i < count; ++i)
        {
            const int offset = chunks.next();
            auto record = std::make_shared<T>();
            layout.read(*record, chunks.chunk(), offset);
            records.push_back(std::move(record));
        }
        return records;
    }

    // The section's block of the report: its title block, then per record the heading, one line
    // per member that has a label, and the rule; an empty line at the end. next() gives the
    // records in turn.
    void write(std::ostream& out, uint64_t count, const std::function<const T&()>& next) const
    {
        FileExporter::writeTitle(out, {
                                          String::format(" Message ID      : %s", code),
                                          String::format(" # of Records    : %d", static_cast<int>(count)),
                                          String::format(" Description     : %s", title),
                                      });
        for (uint64_t i = 0; i < count; ++i)
        {
            const T& record = next();
            std::string lines = String::format(heading, static_cast<int>(i)) + '\n';
            for (const Column<T>& column : layout)
            {
                if (column.line)
                    lines += column.line + column.text(record) + '\n';
            }
            if (!FileExporter::writeLine(out, lines + kRecordRule))
                return;
        }
        FileExporter::writeLine(out, "");
    }

    // The block of the records that lie in the copy, read from it one at a time.
    void write(std::ostream& out, File& copy, const RecordExtent& records) const
    {
        OperatingFile::skipTo(copy, records.offset);
        RecordReader<T> reader(layout, copy, records.count);
        write(out, records.count, [&]() -> const T& { return reader.next(); });
    }

    // The block of records held as objects.
    void write(std::ostream& out, const std::vector<std::shared_ptr<T>>& records) const
    {
        size_t i = 0;
        write(out, records.size(), [&]() -> const T& { return *records[i++]; });
    }

private:
    static constexpr int kHeaderSize = 12;
    static constexpr int kCountOffset = 5;
    static constexpr int kCountWidth = 4;
    static constexpr const char* kRecordRule = "------------------------------------------";
};

} // namespace Backend
