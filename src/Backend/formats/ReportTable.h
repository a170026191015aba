#pragma once

#include "Column.h"
#include "FileExporter.h"
#include "Layout.h"

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace Backend
{

// The record table of a report: which members of R are shown, in which order and how wide.
//
// A row is "| ", the row number right-aligned in numberWidth, then per cell " | " and the value
// left-aligned in the cell's width, then " |". A cell of width 0 is the open last column: its value
// is written unpadded and the row has no closing bar. Widths count bytes; a longer value is
// written whole and shifts the rest of its row.
//
// The column head is either the kind's literal header line with a dash rule of ruleWidth, or,
// when header is nullptr, measured: "| ", "#" and the cells' labels each left-aligned in its width,
// separated by " | ", then " |", under a dash rule as long as that line.
template <class R>
struct ReportTable
{
    struct Cell
    {
        const char* label;
        int width;
        Column<R> column;
    };

    template <size_t N>
    constexpr ReportTable(const char* header, int ruleWidth, int numberWidth, const Cell (&cells)[N],
                          const char* totalLabel)
        : header(header), ruleWidth(ruleWidth), numberWidth(numberWidth), cells(cells), cellCount(N),
          totalLabel(totalLabel)
    {
    }

    FileExporter::Head head() const
    {
        if (header)
            return {header, std::string(static_cast<size_t>(ruleWidth), '-')};
        std::string line = "| " + padded("#", numberWidth);
        for (size_t i = 0; i < cellCount; ++i)
            line += " | " + padded(cells[i].label, cells[i].width);
        return FileExporter::measured(line + " |");
    }

    std::string row(size_t index, const R& record) const
    {
        std::string line = String::format("| %*d", numberWidth, static_cast<int>(index + 1));
        for (size_t i = 0; i < cellCount; ++i)
            line += " | " + padded(cells[i].column.text(record), cells[i].width);
        if (cellCount == 0 || cells[cellCount - 1].width > 0)
            line += " |";
        return line;
    }

    // The table of the records that lie in the copy, read from it one at a time by the layout:
    // head, rows,
    // total line.
    void write(std::ostream& out, const Layout<R>& layout, File& copy, const RecordExtent& records) const
    {
        OperatingFile::skipTo(copy, records.offset);
        RecordReader<R> reader(layout, copy, records.count);
        FileExporter::writeTable(
            out, head(), records.count, [&](size_t i) { return row(i, reader.next()); }, totalLabel);
    }

    const char* header;
    int ruleWidth;
    int numberWidth;
    const Cell* cells;
    size_t cellCount;
    const char* totalLabel;

private:
    static std::string padded(std::string text, int width)
    {
        if (text.size() < static_cast<size_t>(width))
            text.append(static_cast<size_t>(width) - text.size(), ' ');
        return text;
    }
};

} // namespace Backend
