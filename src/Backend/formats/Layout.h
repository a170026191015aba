#pragma once

#include "Column.h"
#include "File.h"
#include "OperatingFile.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace Backend
{

// Where the records of a file lie in its copy: the offset of the first and how many there are.
// A file keeps this, not its records; they are read from the copy when asked for.
struct RecordExtent
{
    int64_t offset = 0;
    uint64_t count = 0;
};

// Reads count records of recordSize bytes from the file's position, one at a time. The records are
// read in chunks of whole records, not one read each; a chunk that passes the end of the file is
// completed with zero bytes (File::read), so the fields of a record cut by the end are empty.
class ChunkReader
{
public:
    ChunkReader(File& file, int recordSize, uint64_t count) : m_file(file), m_size(recordSize), m_left(count)
    {
    }

    // The offset of the next record in chunk(); only while records are left.
    int next()
    {
        if (m_offset == m_end)
        {
            constexpr int kChunkBytes = 1 << 20;
            const uint64_t perChunk = std::max<uint64_t>(1, kChunkBytes / m_size);
            const uint64_t records = std::min(m_left, perChunk);
            m_chunk = m_file.read(static_cast<int>(records) * m_size);
            m_offset = 0;
            m_end = static_cast<int>(records) * m_size;
            m_left -= records;
        }
        const int offset = m_offset;
        m_offset += m_size;
        return offset;
    }
    const Buffer& chunk() const { return m_chunk; }

private:
    File& m_file;
    int m_size;
    uint64_t m_left;
    Buffer m_chunk;
    int m_offset = 0;
    int m_end = 0;
};

template <class R>
class Layout;

// The records of a layout read one at a time into one R, from the file's position (ChunkReader).
template <class R>
class RecordReader
{
public:
    RecordReader(const Layout<R>& layout, File& file, uint64_t count)
        : m_layout(layout), m_chunks(file, layout.size(), count)
    {
    }

    // The next record, valid until the next call; only while records are left.
    const R& next()
    {
        const int offset = m_chunks.next();
        m_layout.read(m_record, m_chunks.chunk(), offset);
        return m_record;
    }

private:
    const Layout<R>& m_layout;
    ChunkReader m_chunks;
    R m_record;
};

// The byte layout of a header or record kept in R: its columns in wire order, each field
// following the one before it. One layout serves reading, the JSON form and the report lines.
template <class R>
class Layout
{
public:
    template <size_t N>
    constexpr Layout(const Column<R> (&columns)[N]) : m_columns(columns), m_count(N)
    {
    }

    const Column<R>* begin() const { return m_columns; }
    const Column<R>* end() const { return m_columns + m_count; }

    // The bytes one header or record takes.
    constexpr int size() const
    {
        int total = 0;
        for (size_t i = 0; i < m_count; ++i)
            total += m_columns[i].field.size();
        return total;
    }

    // Sets every kept member from the bytes that start at the offset.
    void read(R& record, const Buffer& bytes, int offset = 0) const
    {
        for (const Column<R>& column : *this)
        {
            column.read(record, bytes, offset);
            offset += column.field.size();
        }
    }

    // The kept members that have a JSON key, in layout order.
    nlohmann::ordered_json json(const R& record) const
    {
        nlohmann::ordered_json json = nlohmann::ordered_json::object();
        auto& members = json.get_ref<nlohmann::ordered_json::object_t&>();
        members.reserve(m_count);
        for (const Column<R>& column : *this)
        {
            // The keys of a layout are distinct: appended without the key search of operator[].
            if (column.kept() && column.field.name)
                members.Container::emplace_back(column.field.name, column.json(record));
        }
        return json;
    }

    // Of count records announced at the file's position, those that begin inside the file: a
    // count never makes records out of bytes the file does not hold. A last record cut by the end
    // is still one of them.
    uint64_t present(const File& file, uint64_t count) const
    {
        const auto left = static_cast<uint64_t>(std::max<int64_t>(0, file.remaining()));
        const auto recordSize = static_cast<uint64_t>(size());
        return std::min(count, (left + recordSize - 1) / recordSize);
    }

    // Where the announced records that begin inside the file (present) lie, from the file's
    // position; the file is read on past them.
    RecordExtent locate(File& file, uint64_t count) const
    {
        const RecordExtent records{file.consumed(), present(file, count)};
        OperatingFile::skipTo(file, records.offset + static_cast<int64_t>(records.count) * size());
        return records;
    }

    // The text of the array of the records' JSON objects, the records read from the copy's
    // position one at a time.
    void writeJson(JsonText& out, File& copy, uint64_t count, bool sortedKeys) const
    {
        const std::vector<KeyedColumn> columns = keyed(sortedKeys);
        RecordReader<R> records(*this, copy, count);
        out.append("[");
        for (uint64_t i = 0; i < count; ++i)
        {
            if (i > 0)
                out.append(",");
            writeRecord(out, records.next(), columns);
        }
        out.append("]");
    }

    // A member under the key whose value is the array of the records that lie in the copy
    // (writeJson), for OperatingFile::writtenMembers.
    JsonText::Written written(const char* key, File& copy, const RecordExtent& records) const
    {
        return {key,
                [this, &copy, records](JsonText& out, bool sortedKeys)
                {
                    OperatingFile::skipTo(copy, records.offset);
                    writeJson(out, copy, records.count, sortedKeys);
                },
                JsonText::leastArray(records.count, leastRecordBytes())};
    }

    // The least bytes of one record's JSON object, whatever its values.
    uint64_t leastRecordBytes() const
    {
        std::vector<std::pair<std::string, uint64_t>> members;
        for (const Column<R>& column : *this)
        {
            if (column.kept() && column.field.name)
                members.emplace_back(column.field.name, column.leastJsonBytes());
        }
        return JsonText::leastObject(members);
    }

private:
    // A column with a JSON key, and the key's text up to the value ("\"key\":").
    struct KeyedColumn
    {
        const Column<R>* column;
        std::string key;
    };

    // The columns of json(record) in insertion order, or sorted by key as nlohmann::json holds them.
    std::vector<KeyedColumn> keyed(bool sortedKeys) const
    {
        std::vector<KeyedColumn> columns;
        for (const Column<R>& column : *this)
        {
            if (column.kept() && column.field.name)
            {
                JsonText key(columns.emplace_back(KeyedColumn{&column, {}}).key);
                key.appendString(column.field.name);
                key.append(":");
            }
        }
        if (sortedKeys)
            std::stable_sort(columns.begin(), columns.end(),
                             [](const KeyedColumn& a, const KeyedColumn& b)
                             { return std::strcmp(a.column->field.name, b.column->field.name) < 0; });
        return columns;
    }

    static void writeRecord(JsonText& out, const R& record, const std::vector<KeyedColumn>& columns)
    {
        out.append("{");
        for (size_t i = 0; i < columns.size(); ++i)
        {
            if (i > 0)
                out.append(",");
            out.append(columns[i].key);
            columns[i].column->writeJson(out, record);
        }
        out.append("}");
    }

    const Column<R>* m_columns;
    size_t m_count;
};

} // namespace Backend
