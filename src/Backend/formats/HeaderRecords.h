#pragma once

#include "HeaderRecordsFile.h"
#include "Layout.h"
#include "ReportTable.h"

#include <string>
#include <vector>

namespace Backend
{

// A header-and-records file whose records are kept as R: the common header, then the
// header.recordCount records of the kind's layout as far as they begin in the file (a last one cut
// by the end has its missing fields empty; none is made up past the end). The kind is a Format:
// its code, description, record layout and report table.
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
    nlohmann::ordered_json toJson() const override
    {
        nlohmann::ordered_json json = jsonFrame();
        if (!records.empty())
            json["data"] = m_format.record.json(records);
        return json;
    }

    // Reads the header and the counted records from the open file.
    void load()
    {
        loadHeader();
        records = m_format.record.readRecords(*this, header.recordCount);
    }

    // Writes the text report; true when it was written completely.
    bool writeReport(const std::string& path) const
    {
        return HeaderRecordsFile::writeReport(path, [this](std::ostream& out)
                                              { m_format.report.write(out, records); });
    }

    std::vector<R> records;

protected:
    nlohmann::ordered_json jsonHead() const override { return jsonFrame(); }
    // "data" when there are records, written record by record.
    std::vector<JsonText::Written> writtenMembers() const override
    {
        if (records.empty())
            return {};
        return {m_format.record.written("data", records)};
    }

private:
    const Format& m_format;
};

} // namespace Backend
