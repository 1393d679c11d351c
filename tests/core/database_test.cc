/*
 * Runs EngineDatabase against real SQLite files in a temporary folder that DatabaseTest makes for
 * each test and removes afterwards. A test typically opens the database, migrates it and calls its
 * operations, then checks the outcome through QueryText, through a separate RawConnection on the
 * same file, or through the records the process-wide logger wrote. Migrate has to follow Open, and
 * the operations need the tables it creates. The refusal tests first plant folders, links or side
 * files and expect Open to fail with db.open. The closing tests expect db.not_open once Close has
 * run, even with other threads still calling in.
 */
#include "core/database.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logger.h"
#include "support/other_user.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;

// Written out as a literal rather than computed, so that the text and the checksum function are
// both held to a fixed value. The migration test also expects it in the stored row.
constexpr const char* kBaselineChecksum =
    "f5d5718f43603820f03de70bfba414af65a4c181b181c04016d05033a9cc6f06";

// A file that cannot be opened reads as an empty string, so a missing log shows up as zero events
// rather than as an error of its own.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// A second, independent connection for looking at and tampering with the file.
class RawConnection {
 public:
  explicit RawConnection(const fs::path& path) { sqlite3_open(path.c_str(), &db_); }
  ~RawConnection() { sqlite3_close(db_); }
  void Exec(const std::string& sql) {
    // ASSERT_EQ returns from Exec only; the calling test runs on after a failed statement, though
    // it is still marked as failed.
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  // Every row of the query, its columns joined by '|'.
  std::vector<std::string> Rows(const std::string& sql) {
    std::vector<std::string> rows;
    sqlite3_stmt* statement = nullptr;
    // ASSERT macros need a function returning void, so this one can only EXPECT. After a failed
    // prepare the statement stays null, stepping it does not give SQLITE_ROW, and the result is an
    // empty list.
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += "|";
        // The pointer is only good until the next step or finalize, so the text is copied into the
        // row at once. It is null for an SQL NULL, which is shown as the word NULL.
        const unsigned char* text = sqlite3_column_text(statement, i);
        row += text != nullptr ? reinterpret_cast<const char*>(text) : "NULL";
      }
      rows.push_back(row);
    }
    // A statement left unfinalized would make sqlite3_close refuse to close the connection.
    sqlite3_finalize(statement);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quarnelo-db-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "quarnelo.db";
    LoggerOptions options;
    options.directory = dir_ / "logs";
    // The logger is one object shared by the whole test program. Pointing it at this test's own
    // folder keeps the event counts free of records from other tests.
    ASSERT_TRUE(Logger::Instance().Initialize(options).ok());
  }
  void TearDown() override {
    // Closed before the folder holding its log file is removed.
    Logger::Instance().Close();
    fs::remove_all(dir_);
  }
  // One string per line of the log, in the order written. Tests call this while the logger is
  // still open, so a record must already have reached the file when the logging call returns.
  std::vector<std::string> LoggedEvents() {
    std::vector<std::string> events;
    std::istringstream in(ReadFile(dir_ / "logs" / "engine.jsonl"));
    for (std::string line; std::getline(in, line);) events.push_back(line);
    return events;
  }

  fs::path dir_;
  fs::path path_;
};

// The baseline text rebuilt from its line table, so an edit to the engine's copy is caught here.
std::string ExpectedBaselineSql() {
  // Runs of spaces are spelled as counts because the checksum covers them too: one space more or
  // less is a different migration. The 20 lines hold 527 characters, and a newline after each
  // makes the 547 bytes the test expects.
  const std::vector<std::string> lines = {
      "",
      "CREATE TABLE IF NOT EXISTS schema_migrations (",
      "    version" + std::string(7, ' ') + "INTEGER PRIMARY KEY,",
      "    name" + std::string(10, ' ') + "TEXT NOT NULL,",
      "    checksum" + std::string(6, ' ') + "TEXT NOT NULL,",
      "    applied_at_utc TEXT NOT NULL",
      ");",
      "",
      "CREATE TABLE IF NOT EXISTS workspaces (",
      "    id" + std::string(17, ' ') + "TEXT PRIMARY KEY,",
      "    canonical_path" + std::string(5, ' ') + "TEXT NOT NULL UNIQUE,",
      "    created_at_utc" + std::string(5, ' ') + "TEXT NOT NULL,",
      "    last_opened_at_utc TEXT NOT NULL",
      ");",
      "",
      "CREATE TABLE IF NOT EXISTS engine_metadata (",
      "    key" + std::string(12, ' ') + "TEXT PRIMARY KEY,",
      "    value" + std::string(10, ' ') + "TEXT NOT NULL,",
      "    updated_at_utc TEXT NOT NULL",
      ");",
  };
  std::string sql;
  for (const std::string& line : lines) sql += line + "\n";
  return sql;
}

TEST(MigrationListTest, BaselineIsTheExactTextWithItsChecksum) {
  const auto& migrations = SchemaMigrations();
  // An ASSERT, because the checks below index element 0 and must not run on an empty list.
  ASSERT_EQ(migrations.size(), 1u);
  EXPECT_EQ(migrations[0].version, 1);
  EXPECT_EQ(migrations[0].name, "gate0_baseline");
  EXPECT_EQ(migrations[0].sql.size(), 547u);
  EXPECT_EQ(std::string(migrations[0].sql), ExpectedBaselineSql());
  EXPECT_EQ(MigrationChecksum(migrations[0].sql), kBaselineChecksum);
}

TEST_F(DatabaseTest, FreshDatabaseMigratesOnceAndLogsOnce) {
  EngineDatabase db;
  ASSERT_TRUE(db.Open(path_).ok());
  ASSERT_TRUE(db.Migrate().ok());
  // The second call finds version 1 already recorded and must succeed without adding a row or a
  // log record; both counts are checked below.
  ASSERT_TRUE(db.Migrate().ok());
  db.Close();

  RawConnection raw(path_);
  EXPECT_EQ(raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name;"),
            (std::vector<std::string>{"engine_metadata", "schema_migrations", "workspaces"}));
  const auto rows = raw.Rows("SELECT version, name, checksum, applied_at_utc FROM schema_migrations;");
  ASSERT_EQ(rows.size(), 1u);
  // The bars are escaped because Rows joins columns with the same character that means "or" in a
  // regular expression. The tail accepts a UTC time with exactly three decimals, such as
  // 2024-01-02T03:04:05.678Z.
  EXPECT_TRUE(std::regex_match(
      rows[0], std::regex(std::string("1\\|gate0_baseline\\|") + kBaselineChecksum +
                          R"(\|\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  const auto events = LoggedEvents();
  ASSERT_EQ(events.size(), 1u);
  // ordered_json keeps the keys in file order, so the dump below also pins version before name.
  const auto record = nlohmann::ordered_json::parse(events[0]);
  EXPECT_EQ(record["component"], "persistence.database");
  EXPECT_EQ(record["event"], "migration_applied");
  EXPECT_EQ(record["message"], "Applied a schema migration");
  EXPECT_EQ(record["fields"].dump(), R"({"version":1,"name":"gate0_baseline"})");
}

TEST_F(DatabaseTest, TamperedChecksumIsRefusedAndTheFileLeftUnchanged) {
  {
    EngineDatabase db;
    ASSERT_TRUE(db.Open(path_).ok());
    ASSERT_TRUE(db.Migrate().ok());
  }
  {
    RawConnection raw(path_);
    raw.Exec("UPDATE schema_migrations SET checksum = 'abc' WHERE version = 1;");
    // A row to read back after the refused migration, showing that the connection is still usable.
    raw.Exec("INSERT INTO engine_metadata VALUES ('k', 'v', 't');");
  }
  // Read only after the raw connection has closed. In WAL mode recent changes may sit in the side
  // file, and closing the last connection moves them into the main file; an earlier read could
  // miss the edits above and differ from the later one.
  const std::string before = ReadFile(path_);
  {
    EngineDatabase db;
    ASSERT_TRUE(db.Open(path_).ok());
    const Status status = db.Migrate();
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, "db.migration_mismatch");
    EXPECT_EQ(status.error().message,
              "A migration already applied to this database has a different checksum; the "
              "database was created by an incompatible build");
    // The transaction is gone: the connection still works.
    EXPECT_EQ(db.QueryText("SELECT value FROM engine_metadata WHERE key = 'k'").value(), "v");
  }
  EXPECT_EQ(ReadFile(path_), before);
  EXPECT_EQ(LoggedEvents().size(), 1u);  // only the first migration was logged
}

TEST_F(DatabaseTest, OpenSetsThePragmasAndCreatesPrivateFiles) {
  // With this common mask a file created with mode 0644 stays readable by everyone, so the 0600
  // found below must come from the database code and not from a strict mask in the test's
  // environment.
  const mode_t previous = ::umask(022);
  EngineDatabase db;
  ASSERT_TRUE(db.Open(path_).ok());
  ::umask(previous);
  ASSERT_TRUE(db.Migrate().ok());
  // QueryText returns text, so numeric settings are compared as strings; synchronous 1 is SQLite's
  // NORMAL level.
  const std::pair<const char*, const char*> pragmas[] = {
      {"PRAGMA journal_mode;", "wal"},
      {"PRAGMA foreign_keys;", "1"},
      {"PRAGMA synchronous;", "1"},
      {"PRAGMA busy_timeout;", "5000"},
  };
  for (const auto& [statement, expected] : pragmas) {
    SCOPED_TRACE(statement);
    EXPECT_EQ(db.QueryText(statement).value(), expected);
  }
  // The side files are looked at while db is still open, since SQLite normally deletes them when
  // the last connection closes.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat info {};
    ASSERT_EQ(::stat((path_.string() + suffix).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

TEST_F(DatabaseTest, OpenFailures) {
  fs::create_directories(dir_ / "is_a_folder");
  // Links another user could plant in a shared folder: to a file that does not exist yet, and to
  // one that does. Neither target may be created or written.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere / "created.db", dir_ / "dangling.db");
  std::ofstream(elsewhere / "existing.db") << "not a database";
  fs::create_symlink(elsewhere / "existing.db", dir_ / "linked.db");
  // In order: a folder in place of the file, a parent folder that does not exist, a link to
  // nothing, and a link to an existing file.
  const fs::path cases[] = {dir_ / "is_a_folder", dir_ / "missing" / "quarnelo.db",
                            dir_ / "dangling.db", dir_ / "linked.db"};
  for (const fs::path& path : cases) {
    SCOPED_TRACE(path);
    EngineDatabase db;
    const Status status = db.Open(path);
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, "db.open");
    // rfind with position 0 tests for a prefix, which leaves the detail after it free to vary.
    EXPECT_EQ(status.error().message.rfind("Could not open the engine database", 0), 0u);
    EXPECT_EQ(status.error().win32, 0u);
    // A failed Open must leave the object closed, not half open.
    EXPECT_EQ(db.SetMetadata("k", "v").error().code, "db.not_open");
  }
  EXPECT_FALSE(fs::exists(elsewhere / "created.db"));
  EXPECT_EQ(fs::file_size(elsewhere / "existing.db"), std::string("not a database").size());
}

// SQLite adopts the side files it finds next to the database. In a folder other users can write,
// one of them could create "-wal" and "-shm" first, keep them open and read every page written
// during the run; such a folder, and side files that are not this user's own, are refused.
TEST_F(DatabaseTest, FoldersAndSideFilesOtherUsersCouldHoldAreRefused) {
  // Another account and its primary group, which is none of this user's: a group shared with
  // somebody else.
  const std::string why_not = test::WhyNotRootForOtherUsers();
  // Without a second account this falls back to a default value so that the table can still be
  // built; the cases that depend on it are skipped below.
  const test::OtherAccount other = test::OtherUser().value_or(test::OtherAccount{});
  const group* shared = ::getgrgid(other.gid);
  // Copied now because getgrgid returns storage that a later lookup may overwrite. A group without
  // an entry is named by its number.
  const std::string shared_name = shared != nullptr ? shared->gr_name : std::to_string(other.gid);
  constexpr gid_t kUnchanged = static_cast<gid_t>(-1);
  struct Case {
    std::string name;
    mode_t folder_mode;
    gid_t folder_group;   // kUnchanged, or a group only root can give the folder
    std::string planted;  // a suffix of the database file, or empty
    bool foreign;         // planted as another user (only root can make one)
    bool link;            // planted as a symbolic link to a file of our own
    std::string reason;   // empty: opens; else its start after the folder's path ("" for files)
  };
  const std::string others_write = " can be changed by other users: every user can write it";
  // The sticky bit stops users from deleting each other's files but not from creating new ones, so
  // 01777 is refused for the same reason as 0777. The group cases differ only in the group: a
  // shared one is refused, the user's own is accepted.
  const Case cases[] = {
      {"private folder", 0700, kUnchanged, "", false, false, ""},
      {"our own left-over side file", 0700, kUnchanged, "-wal", false, false, ""},
      {"folder writable by others", 0777, kUnchanged, "", false, false, others_write},
      {"folder writable by a shared group", 0770, other.gid, "", false, false,
       " can be changed by other users: group " + shared_name + ", which is not yours alone, can write it"},
      {"folder writable by the user's own group", 0770, 0, "", false, false, ""},
      {"sticky shared folder", 01777, kUnchanged, "", false, false, others_write},
      {"-wal of another user", 0700, kUnchanged, "-wal", true, false, "quarnelo.db-wal is not a regular file of this user"},
      {"-shm of another user", 0700, kUnchanged, "-shm", true, false, "quarnelo.db-shm is not a regular file of this user"},
      {"database of another user", 0700, kUnchanged, "", true, false, "quarnelo.db is not a regular file of this user"},
      {"-shm as a link", 0700, kUnchanged, "-shm", false, true, "quarnelo.db-shm is not a regular file of this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changing a file's owner, or giving a folder an arbitrary group, takes root. Without it these
    // cases are reported and passed over, and the remaining ones still run.
    if ((c.foreign || c.folder_group != kUnchanged) && !why_not.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << why_not << "\n";
      continue;
    }
    // The position in the array numbers the folder, case0, case1 and so on, so nothing left by one
    // case can affect the next.
    const fs::path folder = dir_ / ("case" + std::to_string(&c - cases));
    fs::create_directory(folder);
    if (c.folder_group != kUnchanged) {
      ASSERT_EQ(::chown(folder.c_str(), 0, c.folder_group), 0);
    }
    // Set separately because the mode of a newly created folder is cut down by the umask; 0777
    // would usually come out as 0755 and the case would test nothing.
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    const fs::path database = folder / "quarnelo.db";
    // With an empty suffix this is the database path itself, which is how the "database of another
    // user" case plants its file.
    const fs::path planted = database.string() + c.planted;
    if (c.link) {
      std::ofstream(folder / "ours") << "";
      fs::create_symlink(folder / "ours", planted);
    } else if (c.foreign) {
      std::ofstream(planted) << "";
      ASSERT_EQ(::chown(planted.c_str(), other.uid, other.gid), 0);
    } else if (!c.planted.empty()) {
      std::ofstream(planted) << "";
    }
    EngineDatabase db;
    const Status status = db.Open(database);
    if (c.reason.empty()) {
      EXPECT_TRUE(status.ok()) << status.error().message;
      continue;
    }
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, "db.open");
    // Reasons about the folder start with a space because they follow its path; reasons about a
    // file start with the file's name.
    const bool folder_refused = c.reason.front() == ' ';
    // Folder messages carry owner details that vary by machine, so the text is compared only up to
    // them. If the marker is absent, find returns npos and the whole message is compared.
    EXPECT_EQ(status.error().message.substr(0, status.error().message.find(" (owner ")),
              "Could not open the engine database: " +
                  (folder_refused ? "its folder " + folder.string() : c.reason));
    EXPECT_NE(status.error().message.find(c.reason), std::string::npos) << status.error().message;
    EXPECT_EQ(status.error().win32, 0u);
    // Refusal must come before SQLite creates the file. The one exception is the case that planted
    // the database itself.
    if (!(c.foreign && c.planted.empty())) {
      EXPECT_FALSE(fs::exists(database)) << "nothing was made";
    }
  }
}

TEST_F(DatabaseTest, MetadataUpsertKeepsOneRowWithTheLastValue) {
  EngineDatabase db;
  ASSERT_TRUE(db.Open(path_).ok());
  ASSERT_TRUE(db.Migrate().ok());
  ASSERT_TRUE(db.SetMetadata("audio_mixer", "first").ok());
  const std::string first_time =
      db.QueryText("SELECT updated_at_utc FROM engine_metadata WHERE key = 'audio_mixer'").value();
  // Times are kept to the millisecond, so without a pause both writes could carry the same one.
  // The comparison below is between strings, which works because such timestamps sort as text in
  // time order.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(db.SetMetadata("audio_mixer", "second").ok());
  EXPECT_EQ(db.QueryText("SELECT count(*) FROM engine_metadata").value(), "1");
  EXPECT_EQ(db.QueryText("SELECT value FROM engine_metadata WHERE key = 'audio_mixer'").value(), "second");
  EXPECT_GT(db.QueryText("SELECT updated_at_utc FROM engine_metadata WHERE key = 'audio_mixer'").value(),
            first_time);
}

TEST_F(DatabaseTest, RecordWorkspaceUpdatesPathAndKeepsCreationTime) {
  EngineDatabase db;
  ASSERT_TRUE(db.Open(path_).ok());
  ASSERT_TRUE(db.Migrate().ok());
  ASSERT_TRUE(db.RecordWorkspace("id1", "/home/a/ws").ok());
  const std::string created = db.QueryText("SELECT created_at_utc FROM workspaces WHERE id = 'id1'").value();
  // A first insert has to use one clock reading for both columns; two readings could fall in
  // different milliseconds.
  EXPECT_EQ(db.QueryText("SELECT last_opened_at_utc FROM workspaces WHERE id = 'id1'").value(), created);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(db.RecordWorkspace("id1", "/home/a/moved").ok());
  EXPECT_EQ(db.QueryText("SELECT canonical_path FROM workspaces WHERE id = 'id1'").value(), "/home/a/moved");
  EXPECT_EQ(db.QueryText("SELECT created_at_utc FROM workspaces WHERE id = 'id1'").value(), created);
  EXPECT_GT(db.QueryText("SELECT last_opened_at_utc FROM workspaces WHERE id = 'id1'").value(), created);

  // The update applies to a repeated id only. A new id with a path already taken breaks the UNIQUE
  // rule on canonical_path and must fail instead of taking over the row of id1.
  const Status duplicate_path = db.RecordWorkspace("id2", "/home/a/moved");
  ASSERT_TRUE(duplicate_path.failed());
  EXPECT_EQ(duplicate_path.error().code, "db.insert");
  EXPECT_EQ(duplicate_path.error().message,
            "Could not record the workspace: UNIQUE constraint failed: workspaces.canonical_path");
}

TEST_F(DatabaseTest, QueryTextResults) {
  EngineDatabase db;
  ASSERT_TRUE(db.Open(path_).ok());
  ASSERT_TRUE(db.Migrate().ok());
  ASSERT_TRUE(db.SetMetadata("empty", "").ok());
  struct Case {
    const char* statement;
    const char* code;  // nullptr: success
    const char* value_or_message;
  };
  // Only the first column of the first row is returned, so 42 comes back and 43 is never seen. A
  // NULL counts as success, unlike a missing row. The abs query prepares without trouble and fails
  // when stepped, because the smallest 64-bit integer has no positive counterpart.
  const Case cases[] = {
      {"SELECT value FROM engine_metadata WHERE key = 'empty'", nullptr, ""},
      {"SELECT NULL", nullptr, ""},
      {"SELECT 42, 'ignored' UNION ALL SELECT 43, 'x'", nullptr, "42"},
      {"SELECT value FROM engine_metadata WHERE key = 'missing'", "db.no_row", "The query returned no rows"},
      {"SELECT nope FROM nowhere", "db.prepare", "Could not prepare a statement: no such table: nowhere"},
      {"", "db.prepare", "Could not prepare a statement"},
      {"SELECT abs(-9223372036854775807 - 1)", "db.step", "Could not read a query result: integer overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const Result<std::string> result = db.QueryText(c.statement);
    if (c.code == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result.value(), c.value_or_message);
    } else {
      ASSERT_TRUE(result.failed());
      EXPECT_EQ(result.error().code, c.code);
      EXPECT_EQ(result.error().message, c.value_or_message);
    }
  }
}

TEST_F(DatabaseTest, EveryOperationFailsWhileClosed) {
  EngineDatabase db;
  db.Close();  // closing a database that never opened does nothing
  ASSERT_TRUE(db.Open(path_).ok());
  db.Close();
  db.Close();
  const Result<std::string> query = db.QueryText("SELECT 1");
  ASSERT_TRUE(query.failed());
  // QueryText gives a Result, so its error is wrapped in a Status to go through the same loop.
  const Status statuses[] = {db.Migrate(), db.SetMetadata("k", "v"), db.RecordWorkspace("i", "p"),
                             Status(query.error())};
  for (const Status& status : statuses) {
    ASSERT_TRUE(status.failed());
    EXPECT_EQ(status.error().code, "db.not_open");
    EXPECT_EQ(status.error().message, "The database is not open");
  }
}

TEST_F(DatabaseTest, CloseWhileOtherThreadsCallIn) {
  EngineDatabase db;
  ASSERT_TRUE(db.Open(path_).ok());
  ASSERT_TRUE(db.Migrate().ok());
  std::atomic<bool> closed{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; each thread thus
    // keeps its own key.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::string key = "k";
        key += std::to_string(t);
        const Status write = db.SetMetadata(key, std::to_string(i));
        const auto read = db.QueryText("SELECT value FROM engine_metadata WHERE key = '" + key + "'");
        // A missing row would count as unexpected too: the read follows a write of the same key,
        // and nothing deletes rows.
        for (const Error* error : {write.failed() ? &write.error() : nullptr,
                                   read.failed() ? &read.error() : nullptr}) {
          if (error != nullptr && error->code != "db.not_open") ++unexpected;
        }
        // Ends the loop early once Close has returned, as the remaining rounds would only repeat
        // the same error.
        if (closed.load() && write.failed()) return;
      }
    });
  }
  // Gives the threads time to get going, so that Close lands in the middle of their calls.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  db.Close();
  closed = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(db.SetMetadata("k", "v").error().code, "db.not_open");
}

}  // namespace
}  // namespace quarnelo
