#pragma once

#include "HeaderRecordsFile.h"
#include "Layout.h"
#include "ReportTable.h"

#include <string>
#include <vector>

namespace Backend
{

// A header-and-records file whose records read as R: the common header, then the
// header.recordCount records of the kind's layout as far as they begin in the file (a last one cut
// by the end has its missing fields empty; none is made up past the end). The kind is a Format:
// its code, description, record layout and report table. The object keeps where the records lie
// in its copy; they are read from there, one at a time, when asked for.
template <class R>
class HeaderRecords : public HeaderRecordsFile
{
public:
    struct Format
    {
        const char* code;
        const char* description;
        Layout<R> record;
        ReportTable<R> report;
    };

    HeaderRecords(const std::string& path, const Format& format)
        : HeaderRecordsFile(path, format.code, format.description), m_format(format)
    {
    }

    // The JSON frame, then "data" with one object per record; no "data" without records.
    nlohmann::ordered_json toJson() const override { return jsonWithRecords(); }

    // Reads the header from the open file and finds the counted records.
    void load()
    {
        loadHeader();
        records = m_format.record.locate(*this, header.recordCount);
    }

    // Writes the text report; true when it was written completely.
    bool writeReport(const std::string& path) const
    {
        return HeaderRecordsFile::writeReport(path,
                                              [this](std::ostream& out, File& copy) {
                                                  m_format.report.write(out, m_format.record, copy, records);
                                              });
    }

    // Where the records lie in the copy.
    RecordExtent records;

protected:
    nlohmann::ordered_json jsonHead() const override { return jsonFrame(); }
    // "data" when there are records, written record by record.
    std::vector<JsonText::Written> writtenMembers(File& copy) const override
    {
        if (records.count == 0)
            return {};
        return {m_format.record.written("data", copy, records)};
    }

private:
    const Format& m_format;
};

} // namespace Backend
