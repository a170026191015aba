/*
 * Keeps settings in one std::map from key to Variant and hands lookup, path handling, flattening,
 * composing and pruning to VariantMap's static helpers. save and load take the form from the
 * caller's FileType or, for FileTypeAuto, from the extension, and return false when no form fits.
 * The JSON form goes to a temporary file beside the target, which is flushed, renamed over the
 * target and followed by a directory sync. The SQLite form rewrites the table "settings" in one
 * transaction. Both loaders add to the entries already held rather than clearing them.
 */
#include "Settings.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "Utils.h"

namespace
{
constexpr mode_t ownerOnly = S_IRUSR | S_IWUSR;

// Directory part of a path, where the temporary file is placed: "a.json" gives ".", "/a.json"
// gives "/", "/etc/app/a.json" gives "/etc/app".
std::string directoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
    {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename in the directory durable; a failure only weakens durability, not the file.
void syncDirectory(const std::string& directory)
{
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
    {
        fsync(fd);
        close(fd);
    }
}

std::string errorText()
{
    return std::strerror(errno);
}

// Writes the whole text to the open descriptor in one call and flushes it to disk; logs and
// returns false on failure.
bool writeAll(int fd, const std::string& text, const std::string& path)
{
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0)
    {
        SettingStore::log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
                          errorText().c_str());
        return false;
    }
    // A short count is not retried: the save is abandoned and the caller removes the temporary
    // file.
    if (static_cast<size_t>(written) != text.size())
    {
        SettingStore::log(Log::Error, "saveJSON(): partial write in file '%s': %d/%d", path.c_str(),
                          static_cast<int>(written), static_cast<int>(text.size()));
        return false;
    }
    // Without this flush the rename could reach the disk before the data, and a crash could leave
    // an empty or partial file under the target name.
    if (fsync(fd) != 0)
    {
        SettingStore::log(Log::Error, "saveJSON(): could not write in file '%s': %s", path.c_str(),
                          errorText().c_str());
        return false;
    }
    return true;
}
} // namespace

SettingStore::SettingStore() {}

SettingStore::~SettingStore() {}

bool SettingStore::exists(const std::string& key) const
{
    return m_settings.count(key) != 0;
}

Variant SettingStore::get(const std::string& key) const
{
    return VariantMap::gather(m_settings, key);
}

void SettingStore::set(const std::string& key, const Variant& value)
{
    VariantMap::spread(m_settings, key, value);
}

Variant& SettingStore::operator[](const std::string& key)
{
    // std::map::operator[] inserts a default Variant when the key is absent, so even a read
    // through this adds the key.
    return m_settings[key];
}

std::vector<std::string> SettingStore::keys() const
{
    return VariantMap::keysOf(m_settings);
}

VariantMap SettingStore::toMap() const
{
    return VariantMap(m_settings);
}

void SettingStore::load(const std::map<std::string, Variant>& entries)
{
    m_settings = entries;
}

SettingStore& SettingStore::fromMap(const VariantMap& map)
{
    for (const auto& entry : map.m_entries)
    {
        m_settings[entry.first] = entry.second;
    }
    return *this;
}

SettingStore& SettingStore::merge(const VariantMap& map)
{
    // std::map::insert leaves the value of a key already present untouched, so the store wins
    // every duplicate.
    m_settings.insert(map.m_entries.begin(), map.m_entries.end());
    return *this;
}

SettingStore& SettingStore::fromJson(const nlohmann::json& json)
{
    VariantMap::flatten(json, m_settings, false);
    return *this;
}

VariantMap SettingStore::heldOf(const nlohmann::json& json) const
{
    VariantMap held;
    VariantMap::flatten(json, held.m_entries, true, &m_settings);
    return held;
}

nlohmann::json SettingStore::toJson() const
{
    return VariantMap::compose(m_settings);
}

std::vector<std::string> SettingStore::pruneClashes(const std::vector<std::string>& first)
{
    return VariantMap::pruneClashes(m_settings, first);
}

VariantMap::Pruned SettingStore::prune(const std::vector<std::string>& first, size_t budget)
{
    return VariantMap::prune(m_settings, first, budget);
}

SettingStore::FileType SettingStore::resolve(const std::string& path, FileType type)
{
    if (type != FileTypeAuto)
    {
        return type;
    }
    const std::string extension = Utils::getFileExtension(path);
    // These are substring tests, so an extension such as "sqlite3" or "db" selects SQLite. One
    // that contains both "db" and "json" goes to SQLite because that test comes first.
    if (extension.find("sqlite") != std::string::npos || extension.find("db") != std::string::npos)
    {
        return FileTypeSQLite;
    }
    if (extension.find("json") != std::string::npos)
    {
        return FileTypeJSON;
    }
    // No form matched: save and load then return false without logging anything.
    return FileTypeAuto;
}

bool SettingStore::save(const std::string& path, FileType type) const
{
    switch (resolve(path, type))
    {
    case FileTypeSQLite:
        return saveSQLite(path);
    case FileTypeJSON:
        return saveJSON(path);
    default:
        return false;
    }
}

bool SettingStore::load(const std::string& path, FileType type)
{
    switch (resolve(path, type))
    {
    case FileTypeSQLite:
        return loadSQLite(path);
    case FileTypeJSON:
        return loadJSON(path);
    default:
        return false;
    }
}

bool SettingStore::saveJSON(const std::string& path) const
{
    // Rendered first: a store that cannot be composed throws before any file is touched.
    const std::string text = toJson().dump(4, ' ', false);

    // The new text goes to a temporary file beside the target, which replaces the target only
    // once it is complete on disk, so a crash never leaves a truncated settings file. A link is
    // followed, so that the file it points to is the one replaced.
    const std::string target = Utils::isSymlink(path) ? Utils::realPath(path) : path;
    // Uses the directory of the resolved target, so the temporary file lands on the same file
    // system and rename can replace the target in one step.
    const std::string directory = directoryOf(target);
    std::string temporary =
        Utils::combinePath(directory, "." + Utils::getFilenameFromFilepath(target) + ".XXXXXX");
    const int fd = mkostemp(&temporary[0], O_CLOEXEC);
    if (fd < 0)
    {
        log(Log::Error, "saveJSON(): could not open file '%s': %s.", path.c_str(), errorText().c_str());
        return false;
    }
    // The mode is set before any text is written, and writeAll is not reached when fchmod fails;
    // the descriptor is closed in both cases before the outcome is examined.
    const bool written = fchmod(fd, ownerOnly) == 0 && writeAll(fd, text, path);
    close(fd);
    if (!written)
    {
        unlink(temporary.c_str());
        return false;
    }
    // rename puts the fully flushed file in the target's place, so the result has mode 0600
    // whatever mode the old target had.
    if (rename(temporary.c_str(), target.c_str()) != 0)
    {
        log(Log::Error, "saveJSON(): could not replace file '%s': %s", path.c_str(), errorText().c_str());
        unlink(temporary.c_str());
        return false;
    }
    syncDirectory(directory);
    return true;
}

bool SettingStore::loadJSON(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open())
    {
        log(Log::Error, "loadJSON(): could not open file '%s'.", path.c_str());
        return false;
    }
    // Reads one value from the start; whatever follows it is not examined.
    nlohmann::json json;
    // nlohmann's operator>> throws on malformed text, so false comes only from a file that cannot
    // be opened.
    file >> json;
    file.close();
    // Entries of the document are added or replaced; keys already held that are absent from the
    // file stay.
    fromJson(json);
    return true;
}

bool SettingStore::saveSQLite(const std::string& path) const
{
    try
    {
        // The third argument is SQLiteCpp's busy time-out: a database locked by another connection
        // is retried for up to 2000 ms before an error is thrown.
        SQLite::Database db(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, 2000);
        // The settings may hold secrets: the database is for its owner only, like the JSON form.
        chmod(path.c_str(), ownerOnly);
        // An exception before commit rolls the transaction back when it is destroyed, so the
        // previous table survives a failed save.
        SQLite::Transaction transaction(db);
        // Dropping and recreating the table removes rows of keys the store no longer holds; other
        // tables of the database are left alone.
        db.exec("DROP TABLE IF EXISTS settings");
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        SQLite::Statement insert(db, "INSERT INTO settings VALUES (?, ?, ?)");
        for (const auto& entry : m_settings)
        {
            insert.bind(1, entry.first);
            // Each value is stored as text with its type number beside it, and loadSQLite hands
            // both back to the Variant constructor to rebuild it.
            insert.bind(2, entry.second.toString());
            insert.bind(3, static_cast<int>(entry.second.type()));
            insert.exec();
            insert.reset();
        }
        transaction.commit();
        return true;
    }
    catch (const std::exception& e)
    {
        log(Log::Error, "saveSQLite(): %s", e.what());
        return false;
    }
}

bool SettingStore::loadSQLite(const std::string& path)
{
    try
    {
        SQLite::Database db(path, SQLite::OPEN_READONLY);
        // SELECT * relies on the column order key, value, type that saveSQLite creates; a missing
        // table throws and the load returns false.
        SQLite::Statement query(db, "SELECT * FROM settings");
        while (query.executeStep())
        {
            const SQLite::Column value = query.getColumn(1);
            // A NULL value becomes an empty string. Rows replace entries with the same key, and an
            // exception halfway through leaves the rows read so far in the store.
            m_settings[query.getColumn(0).getString()] =
                Variant(value.isNull() ? std::string() : value.getString(),
                        static_cast<Variant::Type>(query.getColumn(2).getInt()));
        }
        return true;
    }
    catch (const std::exception& e)
    {
        log(Log::Error, "loadSQLite(): %s", e.what());
        return false;
    }
}

void SettingStore::print() const
{
    for (const std::string& line : VariantMap::tableLines(m_settings, "SETTING"))
    {
        log(Log::Info, "%s", line.c_str());
    }
}

void SettingStore::log(Log::Level level, const std::string& text)
{
    // The text is concatenated and never used as a format, so a "%" in it is printed as it is.
    Log::print(level, "[Settings] " + text);
}

void SettingStore::log(Log::Level level, const char* format, ...)
{
    // The prefix is glued onto the format string itself, so the caller's arguments still match its
    // conversions.
    const std::string prefixed = std::string("[Settings] ") + format;
    va_list args;
    va_start(args, format);
    Log::vprint(level, prefixed.c_str(), args);
    va_end(args);
}
