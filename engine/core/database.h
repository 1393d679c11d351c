// The engine's SQLite store: one connection to one database file, opened with fixed pragmas (WAL
// journal, foreign keys on, synchronous NORMAL, 5,000 ms busy timeout), a schema brought up to
// date by checksummed migrations, and the three writes and one read the engine needs. The file and
// its WAL companions are created with mode 0600.
//
// Thread-safety: every member may be called from any thread. SQLite runs in serialized mode; each
// call prepares its own statement. lifetime_mutex_, held for the whole of every operation, keeps
// the handle alive while a call uses it, so Close waits for the call in flight and later calls
// fail with "db.not_open" instead of touching a freed handle. (SQLite serialises calls on one
// connection anyway, so the mutex costs no parallelism.) SQLite's error text is read while the
// connection's own mutex is still held from the failing call, so no other call can replace it.
// Open and Migrate are meant to run during start-up, before other threads use the database.
//
// Every Error made here has Windows code 0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

struct sqlite3;

namespace quarnelo {

// One entry of the migration list: the schema version it creates, a snake_case name stored with
// it, and its SQL, executed as one script; the SHA-256 of the SQL is its checksum.
struct Migration {
  std::int32_t version;
  std::string_view name;
  std::string_view sql;
};

// The migration list, ascending by version: version 1 "gate0_baseline" creates schema_migrations,
// workspaces and engine_metadata. Its SQL must never change: databases store its checksum.
[[nodiscard]] const std::vector<Migration>& SchemaMigrations();

// Lower-case hex SHA-256 of `sql`'s bytes (64 characters), or "" when hashing fails.
[[nodiscard]] std::string MigrationChecksum(std::string_view sql);

class EngineDatabase {
 public:
  EngineDatabase() = default;
  EngineDatabase(const EngineDatabase&) = delete;
  EngineDatabase& operator=(const EngineDatabase&) = delete;
  // Closes the connection.
  ~EngineDatabase();

  // Closes any open connection, then opens or creates `path` and runs the pragmas. The folder of
  // `path` must belong to this user (or root) and be writable by nobody else (its group may write
  // when it is this user's private group, as platform/folder_rule.h judges), and the file and its
  // side files ("-wal", "-shm") that already exist must be regular files of this user: SQLite
  // adopts side files it finds, and another user who made them would read every page written.
  // Success: open. Failure: "db.open" (closed; "Could not open the engine database: " and the
  // reason when the folder or a file is refused), or the first failing pragma's "db.execute" (the
  // connection is closed again, later pragmas not run).
  [[nodiscard]] Status Open(const std::filesystem::path& path);

  // Applies every migration the database lacks and verifies those it has, in one IMMEDIATE
  // transaction, logging "migration_applied" for each applied one.
  // Success: the schema is current. Failure: "db.not_open", "db.execute", "db.prepare", "db.bind",
  // "db.step", "db.insert", "db.migration_checksum", "db.migration_mismatch"; the database is as it
  // was before (apart from an empty schema_migrations table created up front).
  [[nodiscard]] Status Migrate();

  // Inserts the workspace row, or refreshes its path and last-opened time (created_at_utc kept).
  // Failure: "db.not_open", "db.prepare", "db.bind", "db.insert" (e.g. the path belongs to another
  // id); nothing is written.
  [[nodiscard]] Status RecordWorkspace(std::string_view workspace_id, std::string_view canonical_path);

  // Inserts or replaces one engine_metadata value with the current time.
  // Failure: "db.not_open", "db.prepare", "db.bind", "db.insert"; nothing is written.
  [[nodiscard]] Status SetMetadata(std::string_view key, std::string_view value);

  // Runs one complete statement without parameters and returns the first column of its first row
  // as text (NULL gives ""). Failure: "db.not_open", "db.prepare", "db.no_row", "db.step".
  [[nodiscard]] Result<std::string> QueryText(std::string_view statement);

  // Closes the connection when one is open, after calls in flight have finished; otherwise does
  // nothing.
  void Close();

 private:
  // REQUIRES: lifetime_mutex_ held and db_ open.
  [[nodiscard]] Status Execute(std::string_view sql);
  [[nodiscard]] Status MigrateLocked();
  // Ends the migration transaction with "ROLLBACK;" (its result ignored) and returns `error`.
  [[nodiscard]] Status RollbackAndReturn(Error error);
  [[nodiscard]] Status ApplyOrVerify(const Migration& migration);
  [[nodiscard]] Status RecordMigration(const Migration& migration, const std::string& checksum);
  [[nodiscard]] Status Upsert(std::string_view sql, std::string_view first, std::string_view second,
                              std::string_view insert_message);
  // REQUIRES: lifetime_mutex_ held.
  void CloseLocked();

  std::mutex lifetime_mutex_;
  sqlite3* db_ = nullptr;         // guarded by lifetime_mutex_
  std::filesystem::path path_;    // guarded by lifetime_mutex_; from the last successful open
};

}  // namespace quarnelo
