// The history database: history.db in the data folder, one row per channel per tick, kept for
// a day. Holds the small SQLite wrapper, the file's damage handling (moved aside, never
// repaired) and the tick index that lets a day of rows be read back quickly.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/mutex.h"
#include "show/history_index.h"

struct sqlite3;
struct sqlite3_stmt;

namespace show {

inline const char* const HISTORY_FILE = "history.db";
constexpr int RETAIN_HOURS = 24;
constexpr int PURGE_EVERY_TICKS = 30;

// A database error with SQLite's message.
class HistoryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A damaged file rather than a busy one: "malformed" or "not a database" in the message.
bool is_damaged_error(std::string_view message);

// One prepared statement. Parameters count from 1, columns from 0.
class DbStatement {
public:
    DbStatement() = default;
    DbStatement(sqlite3* db, std::string_view sql);   // throws HistoryError
    ~DbStatement();
    DbStatement(DbStatement&& other) noexcept;
    DbStatement& operator=(DbStatement&& other) noexcept;
    DbStatement(const DbStatement&) = delete;
    DbStatement& operator=(const DbStatement&) = delete;

    DbStatement& bind(int i, int64_t v);
    DbStatement& bind(int i, double v);
    DbStatement& bind(int i, std::string_view v);
    DbStatement& bind_null(int i);
    // A JSON scalar by kind: null, integer, real, text; true/false as 1/0; anything else as
    // its JSON text.
    DbStatement& bind(int i, const Json& v);

    bool step();   // true while there is a row; throws HistoryError
    void reset();  // ready to run again, bindings kept

    enum class Kind { null, integer, real, text };
    Kind kind(int col) const;
    bool is_null(int col) const;
    int64_t column_int(int col) const;
    double column_double(int col) const;
    std::string_view column_text(int col) const;   // valid until the next step
    // The column as stored: null, integer, real or text.
    Json column_json(int col) const;

private:
    void _check(int rc) const;
    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// One connection to a database file.
class DbConn {
public:
    explicit DbConn(const std::filesystem::path& file);   // throws HistoryError
    ~DbConn();
    DbConn(DbConn&& other) noexcept;
    DbConn& operator=(DbConn&& other) noexcept;
    DbConn(const DbConn&) = delete;
    DbConn& operator=(const DbConn&) = delete;

    void exec(std::string_view sql);
    DbStatement prepare(std::string_view sql);
    // A statement kept for the life of the connection, reset before it is handed out.
    DbStatement& cached(const std::string& sql);
    void set_busy_timeout_ms(int ms);
    bool in_transaction() const;
    void close();   // ignores failures

private:
    sqlite3* db_ = nullptr;
    std::map<std::string, DbStatement> cache_;
};

// Rolls back a transaction left open by an error; commit() ends it normally.
class DbTransaction {
public:
    DbTransaction(DbConn& conn, const char* begin = "BEGIN");
    ~DbTransaction();
    void commit();

private:
    DbConn& conn_;
    bool open_ = true;
};

// One row of the table before it is written.
struct SampleRow {
    std::string key;     // card key
    Json name;           // the channel's name (text), or the card key
    Json rf;             // rf_level when a number, else null
    std::string qual;    // q_level as text, "N/A" when absent
    Json af;             // audio_level when a number, else null
    std::string batt;    // battery as text, "N/A" when absent
    bool online = false;
    std::string flags;   // flags_for joined by ","
};

// Threads: none; every call is safe from any thread. Readers and the logger each use a
// connection of their own; the index mutex orders the logger's commits against the moment a
// reader fixes its view of the table, so the index and that view always agree.
class HistoryDb {
public:
    explicit HistoryDb(std::filesystem::path data_dir);

    const std::filesystem::path& file() const { return file_; }

    // Opens history.db and creates the table and its index when missing. Throws HistoryError.
    DbConn connect();

    // One tick: every row in one insert, one commit. Nothing is written for no rows.
    void write_tick(DbConn& conn, double ts, const std::vector<SampleRow>& rows);
    // Deletes every row older than now minus RETAIN_HOURS, and commits.
    void purge(DbConn& conn, double now);
    // Reads the table into the tick index (the logger's start); a table it cannot outline
    // leaves the index not ready and the readers on plain queries.
    void build_index(DbConn& conn);
    bool index_ready();

    // Runs fn inside a read transaction on conn with the tick index as it matches that
    // transaction's view, or with nullptr when the index is not ready. fn copies what it needs;
    // the transaction stays open until the returned guard goes.
    std::unique_ptr<DbTransaction> read_view(DbConn& conn, const std::function<void(const TickIndex*)>& fn);

    // Moves history.db and its -wal, -shm and -journal files aside under a time tag; true when
    // every existing file moved. The next connect() starts a fresh database.
    bool reset(const std::string& reason);
    // What every reader does with a database error: a damaged file is reset at once when no
    // logger holds it open, else handed to the logger as a reset request.
    void report_bad(const std::exception& error);
    // The pending reset reason, cleared as it is taken.
    std::optional<std::string> take_reset_request();
    // The logger holds a long-lived connection: resets then go through it.
    void set_writer_attached(bool attached);

    // Start-up: SQLite's quick check; anything but "ok", or a database error, resets the file.
    // True when the file was found sound.
    bool startup_check();

private:
    const std::filesystem::path dir_;
    const std::filesystem::path file_;

    common::Mutex index_mutex_;
    TickIndex index_ GUARDED_BY(index_mutex_);

    common::Mutex reset_mutex_;
    std::string reset_request_ GUARDED_BY(reset_mutex_);
    bool writer_attached_ GUARDED_BY(reset_mutex_) = false;
};

}  // namespace show
