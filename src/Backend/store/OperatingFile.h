#pragma once

#include "File.h"
#include "JsonText.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// A parsed operating file: a File opened for reading, with the description of
// its kind, a JSON form and a one-line text form. The classes of each kind
// derive from it and add what identifies and describes the file (its header
// and its record counts). Their records stay in the unpacked copy the object
// was read from: the JSON form and the report read them from it, one at a
// time, when asked, and only from the very copy that was parsed. The parse reads
// the whole copy once, for the CRC-32 that the store compares with its archive's listing
// (notAsListed); from then on the copy is known by its stamp (File::Stamp), which every read of
// it compares before and after. After parsing an object is only read, through const operations,
// from any thread.
class OperatingFile : public File
{
public:
    // A copy that is gone, or no longer holds the bytes it held when it was parsed: the file
    // cannot be served from it. The text names the file and says why.
    class CopyChanged : public std::runtime_error
    {
    public:
        using std::runtime_error::runtime_error;
    };

    OperatingFile(const std::string& path, const std::string& description);
    ~OperatingFile() override = default;

    // "fileId", "description", "versionId", "filename", "path", in this order.
    virtual nlohmann::ordered_json toJson() const;
    // "<fileId> (<description>)".
    virtual std::string toString() const;
    // The text of toJson(), its keys in insertion order or sorted: the small members of jsonHead()
    // and then the records of writtenMembers(), read from the copy and written one by one, never
    // built as JSON values. Throws CopyChanged when the copy is not the one parsed.
    void writeJson(JsonText& out, bool sortedKeys) const;
    // The least bytes the text of writeJson can take: its small members and, for each member of
    // records, their count times the least JSON of one record; nothing is read from the copy.
    uint64_t leastJsonBytes() const;

    // Reads what is left of the open file, so that the CRC-32 of the bytes read covers them all,
    // and notes the copy's stamp, which every later read compares with.
    void stampCopy();
    // Why the copy read is not the file that its archive lists with this size and CRC-32: it
    // changed while it was read, or its bytes are not those listed; "" when it is that file.
    std::string notAsListed(uint64_t size, uint32_t crc) const;
    // Why the copy changed while it was read; "" when it did not.
    std::string unsteady() const;
    // Notes that the copy was taken as the file its archive lists with this size and CRC-32: a
    // copy whose stamp is no longer the one noted is read once more against them (openCopy).
    void listedAs(uint64_t size, uint32_t crc);
    // The copy opened for reading its records, checked against the stamp. A stamp that changed
    // costs one read of the whole copy: when it still holds the bytes its archive lists (and did
    // not change while read), its new stamp is noted and it is served; when it does not, it is
    // never served again. Throws CopyChanged when it is gone, cannot be read or is not the file.
    std::unique_ptr<File> openCopy() const;
    // Checks the copy once its records are read against its stamp when it was opened; throws
    // CopyChanged when it changed meanwhile.
    void checkCopy(const File& copy) const;
    // Reads the copy on from its position up to the offset, where the records to visit begin.
    static void skipTo(File& copy, int64_t offset);

    std::string description;

protected:
    // toJson() without the members that hold the records; all of it by default.
    virtual nlohmann::ordered_json jsonHead() const { return toJson(); }
    // The members of toJson() that jsonHead() leaves out, in their order, each written as text
    // from the copy, which every writer reads on from where the one before it stopped.
    virtual std::vector<JsonText::Written> writtenMembers(File& copy) const;
    // toJson() of a kind that holds records: the text of writeJson read back.
    nlohmann::ordered_json jsonWithRecords() const;

    // A part of another file, named by the path (a record of a section): nothing is opened.
    struct Unopened
    {
    };
    OperatingFile(const std::string& path, const std::string& description, Unopened);

private:
    CopyChanged changed(const std::string& why) const;
    // The copy could not be opened: it is gone, or the system's reason.
    CopyChanged unopened(const File& copy) const;
    // A read of the copy was refused: the system's reason.
    CopyChanged unread(const File& copy) const;
    // The stamp that reads compare with.
    Stamp noted() const;
    // Reads the copy whose stamp is not the one noted once more against its listing; the copy
    // opened must be the very file so read. Throws CopyChanged when it is not served.
    void judgeAgain(const File& copy) const;

    // The copy's stamp when it was opened for parsing, and once it was read whole; the second
    // is the stamp that every later read compares with. They differ when it changed meanwhile.
    // After the parse the second changes only when the copy was judged again, under the lock,
    // which also keeps two readers from reading the copy again at once.
    Stamp m_opened;
    mutable Stamp m_stamp;
    mutable std::mutex m_judging;
    // The copy was found to hold other bytes than its archive lists: it is never served again.
    mutable bool m_differs = false;
    // What its archive lists for the copy, once taken as that file.
    bool m_listed = false;
    uint64_t m_listedSize = 0;
    uint32_t m_listedCrc = 0;
    // The CRC-32 of the bytes that the parse read, and how many they were.
    uint32_t m_readCrc = 0;
    uint64_t m_readBytes = 0;
};
