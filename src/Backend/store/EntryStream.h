#pragma once

#include "ZipListing.h"

#include <cstdint>
#include <list>
#include <set>
#include <string>
#include <vector>

namespace Backend
{

// Lays out the files of an archive from the stream of their contents that "unzip -p" gives, one
// entry after the other in the order of the listing. Each file takes exactly the bytes that its
// entry lists, so no file grows beyond its own listing whatever the archive holds, and the files
// together never take more than the listed sizes. A file named twice holds what its last entry
// wrote. Whether the stream fitted the listing shows at the end: a byte beyond the last entry
// proves that some entry holds more than it lists; a piece whose checksum is not its entry's
// shows that the stream's seams are not where the listing puts them.
class EntryStream
{
public:
    // In rising weight: the outcome told is the weightiest met.
    enum class Outcome
    {
        // Every file has its listed size and checksum.
        Complete,
        // A file's content does not have its entry's checksum.
        Mismatch,
        // The stream ended inside an entry.
        Short,
        // The stream went on after the last entry: more content than listed.
        Beyond,
        // A folder or file could not be made or written; error() tells why.
        Failed,
    };

    EntryStream(const std::string& folder, const std::vector<ZipListing::Entry>& entries);
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;

    // Takes the next piece of the stream; false once no more is wanted (beyond the listing, or a
    // failure).
    bool take(const char* data, size_t size);
    // The stream has ended: makes the empty files and folders that the listing still names.
    void finish();

    Outcome outcome() const { return m_outcome; }
    // The entry that the outcome is about; "" when complete or beyond.
    const std::string& entry() const { return m_entry; }
    // errno of the failure.
    int error() const { return m_error; }
    // The paths of the files made, each once, in the order of the listing.
    const std::list<std::string>& paths() const { return m_paths; }
    // The sum of the listed sizes of the files.
    uint64_t listedSize() const;

private:
    // Moves on to the next entry that takes bytes; false when there is none.
    bool next();
    bool open(const ZipListing::Entry& entry);
    bool write(const char* data, size_t size);
    // Closes the file of the current entry and checks it against the listing.
    void complete();
    void note(Outcome outcome, const std::string& entry, int error = 0);

    std::string m_folder;
    const std::vector<ZipListing::Entry>& m_entries;
    // The current entry, and what it still takes.
    size_t m_next = 0;
    const ZipListing::Entry* m_current = nullptr;
    uint64_t m_left = 0;
    uint32_t m_crc = 0;
    int m_fd = -1;
    Outcome m_outcome = Outcome::Complete;
    std::string m_entry;
    int m_error = 0;
    std::list<std::string> m_paths;
    std::set<std::string> m_made;
};

} // namespace Backend
