#include "core/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/logger.h"
#include "platform/folder_rule.h"
#include "platform/posix.h"

namespace quarnelo {
namespace {

constexpr std::string_view kNotOpenCode = "db.not_open";
constexpr std::string_view kNotOpenMessage = "The database is not open";

// The baseline schema. Databases store the SHA-256 of these exact bytes: never edit them.
constexpr std::string_view kBaselineSql =
    "\n"
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version       INTEGER PRIMARY KEY,\n"
    "    name          TEXT NOT NULL,\n"
    "    checksum      TEXT NOT NULL,\n"
    "    applied_at_utc TEXT NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS workspaces (\n"
    "    id                 TEXT PRIMARY KEY,\n"
    "    canonical_path     TEXT NOT NULL UNIQUE,\n"
    "    created_at_utc     TEXT NOT NULL,\n"
    "    last_opened_at_utc TEXT NOT NULL\n"
    ");\n"
    "\n"
    "CREATE TABLE IF NOT EXISTS engine_metadata (\n"
    "    key            TEXT PRIMARY KEY,\n"
    "    value          TEXT NOT NULL,\n"
    "    updated_at_utc TEXT NOT NULL\n"
    ");\n";

// schema_migrations as the baseline creates it, so it can be read before any migration ran.
constexpr std::string_view kCreateSchemaMigrationsSql =
    "CREATE TABLE IF NOT EXISTS schema_migrations (\n"
    "    version       INTEGER PRIMARY KEY,\n"
    "    name          TEXT NOT NULL,\n"
    "    checksum      TEXT NOT NULL,\n"
    "    applied_at_utc TEXT NOT NULL\n"
    ");";

constexpr std::string_view kSelectChecksumSql =
    "SELECT checksum FROM schema_migrations WHERE version = ?1;";
constexpr std::string_view kInsertMigrationSql =
    "INSERT INTO schema_migrations (version, name, checksum, applied_at_utc) VALUES (?1, ?2, ?3, ?4);";
// ?3 fills both times of a new row. The conflict clause covers id alone, so a canonical_path held
// by another id still fails on its UNIQUE constraint.
constexpr std::string_view kUpsertWorkspaceSql =
    "INSERT INTO workspaces (id, canonical_path, created_at_utc, last_opened_at_utc) VALUES (?1, ?2, "
    "?3, ?3) ON CONFLICT(id) DO UPDATE SET canonical_path = excluded.canonical_path, "
    "last_opened_at_utc = excluded.last_opened_at_utc;";
constexpr std::string_view kUpsertMetadataSql =
    "INSERT INTO engine_metadata (key, value, updated_at_utc) VALUES (?1, ?2, ?3) ON CONFLICT(key) "
    "DO UPDATE SET value = excluded.value, updated_at_utc = excluded.updated_at_utc;";

// Run on each Open, because foreign_keys, synchronous and busy_timeout belong to the connection
// and are not stored in the file.
constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL;",
    "PRAGMA foreign_keys=ON;",
    "PRAGMA synchronous=NORMAL;",
    "PRAGMA busy_timeout=5000;",
};

// Holds the connection's own (recursive) mutex, so the error text read after a failing call is
// that call's and not another thread's.
class ConnectionLock {
 public:
  explicit ConnectionLock(sqlite3* db) : mutex_(sqlite3_db_mutex(db)) { sqlite3_mutex_enter(mutex_); }
  ~ConnectionLock() { sqlite3_mutex_leave(mutex_); }
  // A copy would leave the mutex twice after entering it once.
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  sqlite3_mutex* mutex_;
};

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// REQUIRES: the connection lock held when `db` is not null.
Error SqliteError(sqlite3* db, std::string_view code, std::string_view message) {
  std::string text(message);
  if (db != nullptr) {
    // The buffer belongs to SQLite and may change with the next call, so its text is copied. A
    // result reads like "Could not record the workspace: UNIQUE constraint failed:
    // workspaces.canonical_path".
    const char* detail = sqlite3_errmsg(db);
    if (detail != nullptr && *detail != '\0') text.append(": ").append(detail);
  }
  return Error(std::string(code), std::move(text));
}

Error RefusedOpen(std::string_view reason) {
  return Error("db.open", "Could not open the engine database: " + std::string(reason));
}

// The folder and files SQLite would use for `path`, as Open's contract states. A file that does
// not exist yet is fine: nobody else can create one in a folder only this user can write.
Status CheckDatabaseFiles(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // "engine.db" gives ".", "/engine.db" gives "/" and "/data/engine.db" gives "/data".
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const uid_t self = ::geteuid();
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) {
    if (auto why = platform::WhyOthersCanChange(folder, info, platform::FolderOwner::kThisUserOrRoot,
                                                /*above=*/false)) {
      return RefusedOpen("its folder " + *why);
    }
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    // lstat looks at a symbolic link itself, so a link in place of one of the three files is
    // refused as not regular, even if its target would pass.
    if (::lstat(file.c_str(), &info) != 0) continue;
    if (!S_ISREG(info.st_mode) || info.st_uid != self) {
      return RefusedOpen(file.substr(slash == std::string::npos ? 0 : slash + 1) +
                         " is not a regular file of this user");
    }
  }
  return {};
}

Result<Statement> PrepareStatement(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed, so `sql` needs no terminating zero. With no tail pointer, text after the
  // first statement is ignored.
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  Statement statement(raw);
  if (rc != SQLITE_OK) return SqliteError(db, "db.prepare", "Could not prepare a statement");
  // Text without a statement (empty, only a comment) prepares to nothing: nothing can run.
  if (statement == nullptr) return Error("db.prepare", "Could not prepare a statement");
  return statement;
}

// Indexes start at 1. SQLITE_TRANSIENT makes SQLite copy the text, which callers rely on: the
// NowIso8601Utc() temporary is gone before the statement is stepped.
Status BindTextParameter(sqlite3* db, sqlite3_stmt* statement, int index, std::string_view text) {
  if (sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    return SqliteError(db, "db.bind", "Could not bind a statement parameter");
  }
  return {};
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  // The byte count is asked for after the text, since sqlite3_column_text may convert the value
  // and change its length. Building from the count keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

const std::vector<Migration>& SchemaMigrations() {
  static const std::vector<Migration> migrations = {{1, "gate0_baseline", kBaselineSql}};
  return migrations;
}

std::string MigrationChecksum(std::string_view sql) {
  auto checksum = Sha256Hex(sql);
  if (checksum.failed()) return {};
  return std::move(checksum).value();
}

EngineDatabase::~EngineDatabase() { Close(); }

Status EngineDatabase::Open(const std::filesystem::path& path) {
  std::lock_guard lock(lifetime_mutex_);
  // CloseLocked rather than Close, which would lock the non-recursive lifetime_mutex_ a second
  // time.
  CloseLocked();
  const std::string utf8_path = path.string();
  QUARNELO_TRY(CheckDatabaseFiles(utf8_path));
  // SQLite gives its WAL and shared-memory files the database file's mode, so creating the file
  // private first keeps all three private. Failure here surfaces as SQLite's own open error.
  {
    // Never through a symbolic link: whoever can write the folder could point it anywhere.
    auto created = platform::OpenFile(utf8_path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600, "db.open",
                                      "Could not open the engine database");
    (void)created;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      utf8_path.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still hands back a handle that carries the error text, so the text is
    // read before the handle is closed. If SQLite could not allocate one, db is null and both
    // calls accept that.
    Error error = SqliteError(db, "db.open", "Could not open the engine database");
    sqlite3_close_v2(db);
    return error;
  }
  db_ = db;
  path_ = path;
  sqlite3_busy_timeout(db_, 5000);
  for (std::string_view pragma : kPragmas) {
    Status status = Execute(pragma);
    if (status.failed()) {
      CloseLocked();
      return status;
    }
  }
  return {};
}

void EngineDatabase::Close() {
  std::lock_guard lock(lifetime_mutex_);
  CloseLocked();
}

void EngineDatabase::CloseLocked() {
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status EngineDatabase::Execute(std::string_view sql) {
  if (db_ == nullptr) return Error(std::string(kNotOpenCode), std::string(kNotOpenMessage));
  // sqlite3_exec needs a zero-terminated string and runs all the statements in it, as the baseline
  // script requires. Its error text comes through `detail`, not sqlite3_errmsg, so Open can call
  // this without a ConnectionLock.
  const std::string terminated(sql);
  char* detail = nullptr;
  const int rc = sqlite3_exec(db_, terminated.c_str(), nullptr, nullptr, &detail);
  if (rc == SQLITE_OK) return {};
  std::string message = "Could not execute a statement";
  if (detail != nullptr && *detail != '\0') message.append(": ").append(detail);
  sqlite3_free(detail);
  return Error("db.execute", std::move(message));
}

Status EngineDatabase::Migrate() {
  std::lock_guard lock(lifetime_mutex_);
  if (db_ == nullptr) return Error(std::string(kNotOpenCode), std::string(kNotOpenMessage));
  // Taken after lifetime_mutex_ and so released before it: the connection, and this mutex with it,
  // cannot be closed while the lock is held.
  ConnectionLock connection(db_);
  return MigrateLocked();
}

Status EngineDatabase::MigrateLocked() {
  // ApplyOrVerify reads this table first, and on a new database preparing that select would fail
  // without it.
  QUARNELO_TRY(Execute(kCreateSchemaMigrationsSql));
  // IMMEDIATE takes the write lock before the checks. Of two processes starting together, the
  // second waits, then finds the rows of the first and verifies them instead of applying the
  // script again.
  QUARNELO_TRY(Execute("BEGIN IMMEDIATE;"));
  for (const Migration& migration : SchemaMigrations()) {
    Status status = ApplyOrVerify(migration);
    if (status.failed()) return RollbackAndReturn(std::move(status).error());
  }
  Status committed = Execute("COMMIT;");
  // A failed COMMIT, for instance on a busy database, can leave the transaction open, and the next
  // BEGIN would then fail.
  if (committed.failed()) return RollbackAndReturn(std::move(committed).error());
  return {};
}

// Some SQLite errors roll the transaction back by themselves, and ROLLBACK then fails; the caller
// needs the first error, not that one.
Status EngineDatabase::RollbackAndReturn(Error error) {
  (void)Execute("ROLLBACK;");
  return error;
}

// REQUIRES: inside the migration transaction; the caller rolls back on failure.
Status EngineDatabase::ApplyOrVerify(const Migration& migration) {
  const std::string checksum = MigrationChecksum(migration.sql);
  // MigrationChecksum reports failure as an empty string; stopping here keeps it from being
  // compared or stored as a checksum.
  if (checksum.empty()) {
    return Error("db.migration_checksum", "Could not compute the migration checksum");
  }
  QUARNELO_ASSIGN_OR_RETURN(Statement select, PrepareStatement(db_, kSelectChecksumSql));
  if (sqlite3_bind_int(select.get(), 1, migration.version) != SQLITE_OK) {
    return SqliteError(db_, "db.bind", "Could not bind the migration version");
  }
  const int rc = sqlite3_step(select.get());
  if (rc == SQLITE_ROW) {
    if (ColumnText(select.get(), 0) == checksum) return {};
    return Error("db.migration_mismatch",
                 "A migration already applied to this database has a different checksum; the "
                 "database was created by an incompatible build");
  }
  if (rc != SQLITE_DONE) return SqliteError(db_, "db.step", "Could not read schema_migrations");
  select.reset();
  // The script and its schema_migrations row share one transaction, so neither is kept without the
  // other.
  QUARNELO_TRY(Execute(migration.sql));
  return RecordMigration(migration, checksum);
}

Status EngineDatabase::RecordMigration(const Migration& migration, const std::string& checksum) {
  QUARNELO_ASSIGN_OR_RETURN(Statement insert, PrepareStatement(db_, kInsertMigrationSql));
  if (sqlite3_bind_int(insert.get(), 1, migration.version) != SQLITE_OK) {
    return SqliteError(db_, "db.bind", "Could not bind the migration version");
  }
  QUARNELO_TRY(BindTextParameter(db_, insert.get(), 2, migration.name));
  QUARNELO_TRY(BindTextParameter(db_, insert.get(), 3, checksum));
  QUARNELO_TRY(BindTextParameter(db_, insert.get(), 4, NowIso8601Utc()));
  if (sqlite3_step(insert.get()) != SQLITE_DONE) {
    return SqliteError(db_, "db.insert", "Could not record the migration");
  }
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  fields["version"] = migration.version;
  fields["name"] = migration.name;
  LogInfo("persistence.database", "migration_applied", "Applied a schema migration", fields);
  return {};
}

Status EngineDatabase::RecordWorkspace(std::string_view workspace_id, std::string_view canonical_path) {
  return Upsert(kUpsertWorkspaceSql, workspace_id, canonical_path, "Could not record the workspace");
}

Status EngineDatabase::SetMetadata(std::string_view key, std::string_view value) {
  return Upsert(kUpsertMetadataSql, key, value, "Could not write engine metadata");
}

// Shared by both writes: `sql` takes two texts as ?1 and ?2 and the current time as ?3. Without an
// explicit transaction, SQLite commits the one statement by itself.
Status EngineDatabase::Upsert(std::string_view sql, std::string_view first, std::string_view second,
                              std::string_view insert_message) {
  std::lock_guard lock(lifetime_mutex_);
  if (db_ == nullptr) return Error(std::string(kNotOpenCode), std::string(kNotOpenMessage));
  ConnectionLock connection(db_);
  QUARNELO_ASSIGN_OR_RETURN(Statement statement, PrepareStatement(db_, sql));
  QUARNELO_TRY(BindTextParameter(db_, statement.get(), 1, first));
  QUARNELO_TRY(BindTextParameter(db_, statement.get(), 2, second));
  QUARNELO_TRY(BindTextParameter(db_, statement.get(), 3, NowIso8601Utc()));
  if (sqlite3_step(statement.get()) != SQLITE_DONE) {
    return SqliteError(db_, "db.insert", insert_message);
  }
  return {};
}

Result<std::string> EngineDatabase::QueryText(std::string_view statement_text) {
  std::lock_guard lock(lifetime_mutex_);
  if (db_ == nullptr) return Error(std::string(kNotOpenCode), std::string(kNotOpenMessage));
  ConnectionLock connection(db_);
  QUARNELO_ASSIGN_OR_RETURN(Statement statement, PrepareStatement(db_, statement_text));
  const int rc = sqlite3_step(statement.get());
  // Further rows are not read. ColumnText copies the value before the statement, which owns it, is
  // finalised.
  if (rc == SQLITE_ROW) return ColumnText(statement.get(), 0);
  // A statement that yields no rows, such as an UPDATE, has still run when this is returned.
  if (rc == SQLITE_DONE) return Error("db.no_row", "The query returned no rows");
  return SqliteError(db_, "db.step", "Could not read a query result");
}

}  // namespace quarnelo
