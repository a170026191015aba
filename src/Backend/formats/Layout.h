#pragma once

#include "Column.h"
#include "File.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace Backend
{

// Reads count records of recordSize bytes from the file's position, calling take(bytes, offset)
// for each. The records are read in chunks of whole records, not one read each; a chunk that
// passes the end of the file is completed with zero bytes (File::read), so the fields of a record
// cut by the end are empty.
template <class Take>
void readInChunks(File& file, int recordSize, uint64_t count, Take&& take)
{
    constexpr int kChunkBytes = 1 << 20;
    const uint64_t perChunk = std::max<uint64_t>(1, kChunkBytes / recordSize);
    while (count > 0)
    {
        const uint64_t records = std::min(count, perChunk);
        const Buffer chunk = file.read(static_cast<int>(records) * recordSize);
        for (uint64_t i = 0; i < records; ++i)
            take(chunk, static_cast<int>(i) * recordSize);
        count -= records;
    }
}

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

    // Reads the announced records that begin inside the file (present) from the file's position
    // (readInChunks).
    void readCounted(File& file, uint64_t count, const std::function<void(const Buffer&, int)>& take) const
    {
        readInChunks(file, size(), present(file, count), take);
    }

    // The announced records that begin inside the file, read from the file's position
    // (readCounted).
    std::vector<R> readRecords(File& file, uint64_t count) const
    {
        std::vector<R> records;
        records.reserve(present(file, count));
        readCounted(file, count,
                    [&](const Buffer& bytes, int offset)
                    {
                        records.emplace_back();
                        read(records.back(), bytes, offset);
                    });
        return records;
    }

    // One JSON object per record, in record order.
    nlohmann::ordered_json json(const std::vector<R>& records) const
    {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const R& record : records)
            array.push_back(json(record));
        return array;
    }

    // The text of the array that json(records) gives, written record by record; the records are
    // R or pointers to R.
    template <class Records>
    void writeJson(JsonText& out, const Records& records, bool sortedKeys) const
    {
        const std::vector<KeyedColumn> columns = keyed(sortedKeys);
        out.append("[");
        bool first = true;
        for (const auto& record : records)
        {
            if (!first)
                out.append(",");
            first = false;
            writeRecord(out, deref(record), columns);
        }
        out.append("]");
    }

    // A member under the key whose value is the records' array, for OperatingFile::writtenMembers.
    template <class Records>
    JsonText::Written written(const char* key, const Records& records) const
    {
        return {key,
                [this, &records](JsonText& out, bool sortedKeys) { writeJson(out, records, sortedKeys); }};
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

    static const R& deref(const R& record) { return record; }
    template <class T>
    static const R& deref(const std::shared_ptr<T>& record)
    {
        return *record;
    }

    const Column<R>* m_columns;
    size_t m_count;
};

} // namespace Backend
