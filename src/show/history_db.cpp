/*
 * Stores samples in an SQLite file, with wrappers that own the statements, connections and
 * transactions and turn SQLite error codes into HistoryError. Ticks and purges change the table
 * and the in-memory tick index under index_mutex_, and read_view uses the same mutex to give a
 * reader an index that matches its snapshot. When the index is not ready, the code works by
 * timestamp instead. A damaged file is moved aside by reset, at once or, while a writer is
 * attached, through a request that the writer collects.
 */
#include "show/history_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "common/clock.h"
#include "common/text.h"

namespace show {
namespace {

constexpr int READER_BUSY_MS = 5000;
// The logger waits longer: a reader exporting a day of rows holds its read lock for seconds.
constexpr int WRITER_BUSY_MS = 20000;
// SQLite's default bound on parameters in one statement; 9 per row.
constexpr size_t ROWS_PER_INSERT = 32766 / 9;

// Runs on every connect, hence IF NOT EXISTS. The index leads with key, so it offers no direct
// seek for a filter on ts alone, which is why large reads and purges go by rowid where they can.
const char* const SCHEMA =
    "CREATE TABLE IF NOT EXISTS samples (ts REAL, key TEXT, name TEXT, rf INTEGER, qual TEXT, "
    "af INTEGER, batt TEXT, online INTEGER, flags TEXT);"
    "CREATE INDEX IF NOT EXISTS ix_key_ts ON samples(key, ts);";

std::string local_tag(double now) { return common::local_time_text(now, "%Y%m%d-%H%M%S"); }

// The text depends only on the row count, so ticks of the same size reuse one cached statement.
std::string insert_sql(size_t rows) {
    std::string sql = "INSERT INTO samples (ts, key, name, rf, qual, af, batt, online, flags) VALUES ";
    for (size_t i = 0; i < rows; ++i) sql += i ? ",(?,?,?,?,?,?,?,?,?)" : "(?,?,?,?,?,?,?,?,?)";
    sql += " RETURNING rowid";
    return sql;
}

}  // namespace

// Matches SQLite's wording for a corrupt image and for a file of another format. Errors such as a
// locked database do not match, so they never cause the file to be moved away.
bool is_damaged_error(std::string_view message) {
    std::string low = common::to_lower_ascii(message);
    return low.find("malformed") != std::string::npos || low.find("not a database") != std::string::npos;
}

// ---- DbStatement

DbStatement::DbStatement(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        // The message is copied first, since later SQLite calls may replace it. The cleanup is
        // done here because a constructor that throws gets no destructor call.
        std::string msg = sqlite3_errmsg(db);
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        throw HistoryError(msg);
    }
}

DbStatement::~DbStatement() { sqlite3_finalize(stmt_); }

// The source is left with a null statement, which sqlite3_finalize accepts as a no-op.
DbStatement::DbStatement(DbStatement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
    other.stmt_ = nullptr;
}

DbStatement& DbStatement::operator=(DbStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = other.db_;
    }
    return *this;
}

void DbStatement::_check(int rc) const {
    if (rc != SQLITE_OK) throw HistoryError(sqlite3_errmsg(db_));
}

// Parameters count from 1, while the column readers below count from 0.
DbStatement& DbStatement::bind(int i, int64_t v) { _check(sqlite3_bind_int64(stmt_, i, v)); return *this; }
DbStatement& DbStatement::bind(int i, double v) { _check(sqlite3_bind_double(stmt_, i, v)); return *this; }
DbStatement& DbStatement::bind(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's text may be gone by the
    // time the statement runs.
    _check(sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    return *this;
}
DbStatement& DbStatement::bind_null(int i) { _check(sqlite3_bind_null(stmt_, i)); return *this; }

DbStatement& DbStatement::bind(int i, const Json& v) {
    if (v.is_null()) return bind_null(i);
    if (v.is_boolean()) return bind(i, int64_t{v.get<bool>() ? 1 : 0});
    if (v.is_number_integer()) return bind(i, v.get<int64_t>());
    if (v.is_number_unsigned()) return bind(i, static_cast<double>(v.get<uint64_t>()));
    if (v.is_number_float()) return bind(i, v.get<double>());
    if (v.is_string()) return bind(i, std::string_view(v.get_ref<const std::string&>()));
    // Arrays and objects are stored as JSON text. The dumped string is a temporary, which works
    // only because the text overload has SQLite copy it.
    return bind(i, std::string_view(common::dump_json(v)));
}

// True means a row is ready to read and false means the statement is finished. On an error the
// message is saved before the reset, which also lets a cached statement be used again.
bool DbStatement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    std::string msg = sqlite3_errmsg(db_);
    sqlite3_reset(stmt_);
    throw HistoryError(msg);
}

// Rewinds the statement but keeps its bound values. The return code only repeats the error of the
// last step, which step() has already thrown.
void DbStatement::reset() { sqlite3_reset(stmt_); }

DbStatement::Kind DbStatement::kind(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return Kind::integer;
        case SQLITE_FLOAT: return Kind::real;
        case SQLITE_NULL: return Kind::null;
        // Blobs count as text too, so callers have four kinds to handle.
        default: return Kind::text;
    }
}

bool DbStatement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t DbStatement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }
double DbStatement::column_double(int col) const { return sqlite3_column_double(stmt_, col); }

// The view points into SQLite's memory and ends with the next step, reset or destruction of the
// statement, so copy what must last. The text is fetched before its byte count so that the length
// belongs to the converted form.
std::string_view DbStatement::column_text(int col) const {
    const unsigned char* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
}

Json DbStatement::column_json(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return sqlite3_column_int64(stmt_, col);
        case SQLITE_FLOAT: return sqlite3_column_double(stmt_, col);
        case SQLITE_TEXT:
        case SQLITE_BLOB: return std::string(column_text(col));
        default: return nullptr;
    }
}

// ---- DbConn

DbConn::DbConn(const std::filesystem::path& file) {
    // NOMUTEX leaves out SQLite's own lock on the connection, so one connection must not be used
    // by two threads at the same time.
    int rc = sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually returns a handle even when opening fails. It carries the message and
        // still has to be closed; a null one means that memory ran out.
        std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw HistoryError(msg);
    }
    sqlite3_busy_timeout(db_, READER_BUSY_MS);
}

DbConn::~DbConn() { close(); }

// The cached statements refer to the SQLite handle and not to this object, so they stay usable
// when both move together.
DbConn::DbConn(DbConn&& other) noexcept : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

DbConn& DbConn::operator=(DbConn&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

void DbConn::close() {
    cache_.clear();   // statements first: a connection with live statements does not close
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void DbConn::exec(std::string_view sql) {
    if (!db_) throw HistoryError("database connection is closed");
    // sqlite3_exec needs a terminating zero, which a string_view does not promise.
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errmsg(db_);
        sqlite3_free(err);
        throw HistoryError(msg);
    }
}

DbStatement DbConn::prepare(std::string_view sql) {
    if (!db_) throw HistoryError("database connection is closed");
    return DbStatement(db_, sql);
}

// Callers with the same SQL on one connection share one statement, so a use must be finished
// before the next begins. Old bindings survive the reset, so bind each parameter again.
DbStatement& DbConn::cached(const std::string& sql) {
    auto it = cache_.find(sql);
    if (it == cache_.end()) it = cache_.emplace(sql, prepare(sql)).first;
    it->second.reset();
    return it->second;
}

void DbConn::set_busy_timeout_ms(int ms) {
    if (db_) sqlite3_busy_timeout(db_, ms);
}

bool DbConn::in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }

DbTransaction::DbTransaction(DbConn& conn, const char* begin) : conn_(conn) { conn_.exec(begin); }

DbTransaction::~DbTransaction() {
    if (!open_) return;
    try {
        // SQLite rolls back by itself after some errors, and a second ROLLBACK would then fail, so
        // the connection is asked first.
        if (conn_.in_transaction()) conn_.exec("ROLLBACK");
    } catch (const std::exception&) {
        // The connection is being given up on anyway.
    }
}

// A commit that fails (busy past the time-out) leaves the transaction open: the destructor
// rolls it back, so the connection is never stuck inside one.
void DbTransaction::commit() {
    conn_.exec("COMMIT");
    open_ = false;
}

// ---- HistoryDb

HistoryDb::HistoryDb(std::filesystem::path data_dir) : dir_(std::move(data_dir)), file_(dir_ / HISTORY_FILE) {}

DbConn HistoryDb::connect() {
    std::error_code ec;
    // A failure here is ignored because opening the file then fails and throws. Opening also
    // creates a missing file, so the first connect after a reset starts a new database.
    std::filesystem::create_directories(dir_, ec);
    DbConn conn(file_);
    conn.exec(SCHEMA);   // a failure closes conn on the way out
    return conn;
}

void HistoryDb::write_tick(DbConn& conn, double ts, const std::vector<SampleRow>& rows) {
    if (rows.empty()) return;
    conn.set_busy_timeout_ms(WRITER_BUSY_MS);
    // Held from before the transaction until the index has the tick, so read_view cannot see
    // committed rows that the index lacks.
    std::lock_guard lock(index_mutex_);
    // The tick's rowid span; RETURNING hands the rowids back in no promised order.
    int64_t first = INT64_MAX, last = INT64_MIN;
    {
        // IMMEDIATE takes the write lock at the start, so the wait for another writer happens here
        // and not halfway through the rows.
        DbTransaction txn(conn, "BEGIN IMMEDIATE");
        // One statement holds at most 3640 rows (32766 / 9), so a tick of 5000 goes in as 3640 and
        // then 1360. Both share one transaction, so readers see the whole tick or none of it.
        for (size_t start = 0; start < rows.size(); start += ROWS_PER_INSERT) {
            size_t n = std::min(ROWS_PER_INSERT, rows.size() - start);
            DbStatement& insert = conn.cached(insert_sql(n));
            for (size_t i = start; i < start + n; ++i) {
                const SampleRow& r = rows[i];
                // Nine parameters per row: the third row of a batch has p = 18 and fills
                // parameters 19 to 27.
                int p = static_cast<int>(i - start) * 9;
                insert.bind(p + 1, ts).bind(p + 2, std::string_view(r.key)).bind(p + 3, r.name).bind(p + 4, r.rf);
                insert.bind(p + 5, std::string_view(r.qual)).bind(p + 6, r.af).bind(p + 7, std::string_view(r.batt));
                insert.bind(p + 8, int64_t{r.online ? 1 : 0}).bind(p + 9, std::string_view(r.flags));
            }
            while (insert.step()) {
                int64_t id = insert.column_int(0);
                first = std::min(first, id);
                last = std::max(last, id);
            }
        }
        txn.commit();
    }
    // Reached only after a successful commit, since a failure above throws and leaves the index as
    // it was.
    if (!index_.ready()) return;
    std::vector<IndexRow> outline;
    outline.reserve(rows.size());
    for (const auto& r : rows) outline.push_back({r.key, r.online, r.flags});
    index_.add_tick(ts, first, last, outline);
}

void HistoryDb::purge(DbConn& conn, double now) {
    double cutoff = now - RETAIN_HOURS * 3600.0;
    conn.set_busy_timeout_ms(WRITER_BUSY_MS);
    std::lock_guard lock(index_mutex_);
    DbTransaction txn(conn, "BEGIN IMMEDIATE");
    if (index_.ready()) {
        // The old rows are the front of the table: delete by rowid, not by a scan of every ts.
        if (auto last = index_.last_rowid_before(cutoff)) {
            // The ts test spares a row that lies in the rowid range but has a time still within
            // the retention, as can happen when the clock is set back.
            DbStatement& del = conn.cached("DELETE FROM samples WHERE rowid <= ?1 AND ts < ?2");
            del.bind(1, *last).bind(2, cutoff);
            del.step();
        }
    } else {
        DbStatement& del = conn.cached("DELETE FROM samples WHERE ts < ?1");
        del.bind(1, cutoff);
        del.step();
    }
    txn.commit();
    // Trimmed only after the commit, so a failed delete leaves the index describing rows that are
    // still there.
    index_.drop_before(cutoff);
}

// The scan fills a local index without holding index_mutex_, so users of the current index are not
// kept waiting for the whole table to be read.
void HistoryDb::build_index(DbConn& conn) {
    TickIndex built;
    built.begin_build();
    {
        DbTransaction txn(conn);
        DbStatement scan = conn.prepare("SELECT rowid, ts, key, online, flags FROM samples ORDER BY rowid");
        std::string key;
        while (scan.step()) {
            if (scan.is_null(1) || scan.is_null(2)) {   // not a row the logger wrote
                built.invalidate();
                break;
            }
            // Copied because the view from column_text does not outlive the next step; the string
            // is reused to save an allocation per row.
            key.assign(scan.column_text(2));
            bool online = !scan.is_null(3) && scan.column_int(3) != 0;
            built.build_row(scan.column_int(0), scan.column_double(1), key, online, scan.column_text(4));
            if (!built.ready()) break;
        }
        built.finish_build();
        // Held through the swap: no tick can land between the scan and the swap.
        std::lock_guard lock(index_mutex_);
        txn.commit();
        index_ = std::move(built);
    }
}

bool HistoryDb::index_ready() {
    std::lock_guard lock(index_mutex_);
    return index_.ready();
}

// The caller must keep the returned transaction for as long as it reads, since destroying it ends
// the snapshot. The pointer given to fn is null without a ready index and is guarded only during
// the call, so fn should copy what it needs and return quickly.
std::unique_ptr<DbTransaction> HistoryDb::read_view(DbConn& conn, const std::function<void(const TickIndex*)>& fn) {
    auto txn = std::make_unique<DbTransaction>(conn);
    std::lock_guard lock(index_mutex_);
    // The first read takes the shared lock and fixes the view; no commit can come between it
    // and the index copy, since commits happen under index_mutex_.
    DbStatement& probe = conn.cached("SELECT 1 FROM samples LIMIT 1");
    probe.step();
    // Finishes the probe so no statement is left running; the open transaction is what keeps the
    // view.
    probe.reset();
    fn(index_.ready() ? &index_ : nullptr);
    return txn;
}

bool HistoryDb::reset(const std::string& reason) {
    std::string tag = local_tag(common::now_epoch());
    bool moved_all = true;
    bool kept = false;   // a database that could not be made at all leaves nothing to keep
    // The side files must go along with the main file, or SQLite could apply an old journal to the
    // new database. With a tag T the log file becomes history.corrupt-T-wal.db.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::path from = file_;
        from += suffix;
        std::error_code ec;
        if (!std::filesystem::exists(from, ec)) continue;
        std::filesystem::path to = dir_ / ("history.corrupt-" + tag + suffix + ".db");
        std::filesystem::rename(from, to, ec);
        if (ec) moved_all = false;
        else kept = kept || *suffix == '\0';
    }
    {
        std::lock_guard lock(index_mutex_);
        // Once everything has moved, the next database has no rows, so an empty index fits it. If
        // a rename failed, old rows may remain and the index is given up.
        if (moved_all) index_.reset_empty();
        else index_.invalidate();
    }
    if (kept)
        std::fprintf(stderr, "[history] %s: %s (kept as history.corrupt-%s.db)\n", moved_all ? "reset" : "reset pending",
                     reason.c_str(), tag.c_str());
    else
        std::fprintf(stderr, "[history] %s: %s (no database to keep)\n", moved_all ? "reset" : "reset pending", reason.c_str());
    return moved_all;
}

// Readers call this with whatever they caught; only a HistoryError that speaks of damage goes
// further.
void HistoryDb::report_bad(const std::exception& error) {
    if (!dynamic_cast<const HistoryError*>(&error) || !is_damaged_error(error.what())) return;
    {
        std::lock_guard lock(reset_mutex_);
        // The logger's own connection would go on writing into the moved file (and its journal
        // beside a new one), so while it runs the move is its job.
        if (writer_attached_) {
            reset_request_ = error.what();
            return;
        }
    }
    // reset_mutex_ is released by now, so it is not held during the renames. If the move fails,
    // the reason is kept as a request for a later attempt.
    if (!reset(error.what())) {
        std::lock_guard lock(reset_mutex_);
        reset_request_ = error.what();
    }
}

// Taking the request also clears it, so each one is handed out once. A newer report replaces one
// not yet taken.
std::optional<std::string> HistoryDb::take_reset_request() {
    std::lock_guard lock(reset_mutex_);
    if (reset_request_.empty()) return std::nullopt;
    return std::exchange(reset_request_, std::string());
}

// While this is set, report_bad only leaves requests, so the writer has to keep asking
// take_reset_request.
void HistoryDb::set_writer_attached(bool attached) {
    std::lock_guard lock(reset_mutex_);
    writer_attached_ = attached;
}

bool HistoryDb::startup_check() {
    bool sound = false;
    // The connection and the statement live inside the try block, so both are closed before reset
    // renames the file.
    try {
        DbConn conn = connect();
        DbStatement check = conn.prepare("PRAGMA quick_check");
        sound = check.step() && check.column_text(0) == "ok";
    } catch (const HistoryError&) {
        sound = false;
    }
    if (!sound) reset("quick_check failed at startup");
    // Tells how the file was found: false even when reset has since moved it away successfully.
    return sound;
}

}  // namespace show
