// The metadata writer: one mutex around every serialise-and-store, unchanged texts not written
// again, callers that must not wait never blocked, never storing, and their changes stored by the
// persistence thread, the next waiting caller or Stop.
#include "app/persistence.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/scene_collections_startup.h"

namespace quarnelo::test {
namespace {

namespace fs = std::filesystem;
using Wait = MetadataWriter::Wait;

class MetadataWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quarnelo-persist-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_TRUE(database_.Open(dir_ / "test.db").ok());
    ASSERT_TRUE(database_.Migrate().ok());
    // Every row written lands in `writes` too, so a test can count stores.
    (void)database_.QueryText("CREATE TABLE writes (key TEXT)");
    (void)database_.QueryText(
        "CREATE TRIGGER counted AFTER INSERT ON engine_metadata "
        "BEGIN INSERT INTO writes VALUES (NEW.key); END");
    (void)database_.QueryText(
        "CREATE TRIGGER counted_update AFTER UPDATE ON engine_metadata "
        "BEGIN INSERT INTO writes VALUES (NEW.key); END");
  }
  void TearDown() override {
    database_.Close();
    fs::remove_all(dir_);
  }

  std::string Stored(std::string_view key) {
    auto value = ReadMetadataValue(database_, key);
    return value.ok() && value->has_value() ? **value : "<none>";
  }
  int Writes(std::string_view key) {
    auto count = database_.QueryText("SELECT COUNT(*) FROM writes WHERE key = '" +
                                     std::string(key) + "'");
    return count.ok() ? std::stoi(*count) : -1;
  }

  fs::path dir_;
  EngineDatabase database_;
  std::mutex mutex_;
};

TEST_F(MetadataWriterTest, StoresChangedTextsOnlyAndReportsFailures) {
  MetadataWriter writer(mutex_, database_);
  std::string text = "one";
  bool absent = false;
  std::vector<std::string> failures;
  const std::size_t value = writer.AddValue(
      "value",
      [&]() -> std::optional<std::string> {
        if (absent) return std::nullopt;
        return text;
      },
      [&](const Error& error) { failures.push_back(error.code); });

  writer.Save(value, Wait::kYes);
  writer.Save(value, Wait::kYes);  // same text: not written again
  EXPECT_EQ(Stored("value"), "one");
  EXPECT_EQ(Writes("value"), 1);
  text = "two";
  writer.Save(value, Wait::kNo);  // no persistence thread: only marked
  EXPECT_EQ(Stored("value"), "one");
  writer.Stop();  // stores what is still marked
  EXPECT_EQ(Stored("value"), "two");
  EXPECT_EQ(Writes("value"), 2);
  absent = true;  // the owner is gone: nothing to store
  writer.Save(value, Wait::kYes);
  EXPECT_EQ(Writes("value"), 2);
  EXPECT_TRUE(failures.empty());

  // A refused write is reported and not remembered, so the next save tries again.
  absent = false;
  text = "three";
  (void)database_.QueryText(
      "CREATE TRIGGER refuse BEFORE INSERT ON engine_metadata BEGIN SELECT RAISE(ABORT, 'no'); END");
  writer.Save(value, Wait::kYes);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "db.insert");
  (void)database_.QueryText("DROP TRIGGER refuse");
  writer.Save(value, Wait::kYes);
  EXPECT_EQ(Stored("value"), "three");
  // A closed database (shutdown) counts as nothing to store, not as a failure.
  text = "four";
  database_.Close();
  writer.Save(value, Wait::kYes);
  EXPECT_EQ(failures.size(), 1u);
}

// A value with revisions is asked with the revision of the text last stored: a refused store
// keeps the old one, so the text is asked for and stored again; an equal text is not written but
// its revision is kept.
TEST_F(MetadataWriterTest, ARevisedValueIsAskedWithTheRevisionLastStored) {
  MetadataWriter writer(mutex_, database_);
  std::uint64_t current = 1;
  std::string text = "one";
  std::vector<std::uint64_t> asked;
  int failures = 0;
  const std::size_t value = writer.AddRevisedValue(
      "value",
      [&](std::uint64_t& revision) -> std::optional<std::string> {
        asked.push_back(revision);
        if (revision == current) return std::nullopt;
        revision = current;
        return text;
      },
      [&](const Error&) { ++failures; });

  writer.Save(value, Wait::kYes);  // asked with 0: stored
  writer.Save(value, Wait::kYes);  // asked with 1: nothing built
  current = 2;                     // a new revision of the same text
  writer.Save(value, Wait::kYes);
  writer.Save(value, Wait::kYes);
  EXPECT_EQ(Writes("value"), 1);

  current = 3;
  text = "two";
  (void)database_.QueryText(
      "CREATE TRIGGER refuse BEFORE UPDATE ON engine_metadata BEGIN SELECT RAISE(ABORT, 'no'); END");
  writer.Save(value, Wait::kYes);
  EXPECT_EQ(failures, 1);
  (void)database_.QueryText("DROP TRIGGER refuse");
  writer.Save(value, Wait::kYes);
  EXPECT_EQ(Stored("value"), "two");
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, 1, 1, 2, 2, 2}));
}

// A caller that must not wait (the render thread at a stinger cut) returns at once even while
// another thread holds the mutex, and never serialises: the persistence thread does, once the
// mutex is free. Without that thread, the next waiting caller stores the change.
TEST_F(MetadataWriterTest, ACallerThatMustNotWaitLeavesItsChangeToThePersistenceThread) {
  MetadataWriter writer(mutex_, database_);
  std::mutex seen_mutex;
  std::condition_variable seen_changed;
  std::atomic<int> scene_version{1};
  std::optional<std::thread::id> serialised_on;  // guarded by seen_mutex
  const std::size_t scenes = writer.AddValue(
      "scenes",
      [&]() -> std::optional<std::string> {
        {
          std::lock_guard lock(seen_mutex);
          serialised_on = std::this_thread::get_id();
        }
        seen_changed.notify_all();
        return std::to_string(scene_version.load());
      },
      {});
  const std::size_t mixer =
      writer.AddValue("mixer", []() -> std::optional<std::string> { return "mix"; }, {});

  // Not started: the mark waits for the next request's store, which stores it too.
  writer.Save(scenes, Wait::kNo);
  EXPECT_EQ(Stored("scenes"), "<none>");
  writer.Save(mixer, Wait::kYes);
  EXPECT_EQ(Stored("scenes"), "1");
  EXPECT_EQ(Stored("mixer"), "mix");

  ASSERT_TRUE(writer.Start().ok());
  std::unique_lock held(mutex_);  // a request thread storing something large
  {
    std::lock_guard lock(seen_mutex);
    serialised_on.reset();
  }
  scene_version = 2;
  std::thread::id render_id;
  auto returned = std::async(std::launch::async, [&] {
    render_id = std::this_thread::get_id();
    writer.Save(scenes, Wait::kNo);
  });
  const bool returned_in_time = returned.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  held.unlock();
  ASSERT_TRUE(returned_in_time) << "the render thread waited for the persistence mutex";
  returned.get();
  {
    std::unique_lock lock(seen_mutex);
    ASSERT_TRUE(seen_changed.wait_for(lock, std::chrono::seconds(30), [&] { return serialised_on.has_value(); }));
    EXPECT_NE(*serialised_on, render_id);
    EXPECT_NE(*serialised_on, std::this_thread::get_id());
  }
  writer.Stop();
  EXPECT_EQ(Stored("scenes"), "2");
  EXPECT_EQ(Writes("scenes"), 2);
}

TEST_F(MetadataWriterTest, RequestScopesMakeTheirThreadWait) {
  EXPECT_EQ(MetadataWriter::WaitOfThisThread(), Wait::kNo);
  {
    MetadataWriter::RequestScope outer;
    {
      MetadataWriter::RequestScope inner;
      EXPECT_EQ(MetadataWriter::WaitOfThisThread(), Wait::kYes);
    }
    EXPECT_EQ(MetadataWriter::WaitOfThisThread(), Wait::kYes);
    std::thread other([] { EXPECT_EQ(MetadataWriter::WaitOfThisThread(), Wait::kNo); });
    other.join();
  }
  EXPECT_EQ(MetadataWriter::WaitOfThisThread(), Wait::kNo);
}

// Many threads change one state and save it, half of them without waiting: once they are done,
// the stored text is the final state, and no waiting saver returned before its change was stored.
TEST_F(MetadataWriterTest, ConcurrentSaversNeverLoseTheNewestState) {
  MetadataWriter writer(mutex_, database_);
  std::mutex state_mutex;
  std::uint64_t state = 0;
  auto read_state = [&] {
    std::lock_guard lock(state_mutex);
    return state;
  };
  const std::size_t value = writer.AddValue(
      "state", [&]() -> std::optional<std::string> { return std::to_string(read_state()); }, {});
  ASSERT_TRUE(writer.Start().ok());
  std::atomic<int> stale_after_return{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        std::uint64_t mine = 0;
        {
          std::lock_guard lock(state_mutex);
          mine = ++state;
        }
        const Wait wait = t % 2 == 0 ? Wait::kYes : Wait::kNo;
        writer.Save(value, wait);
        if (wait == Wait::kYes && std::stoull(Stored("state")) < mine) ++stale_after_return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  writer.Stop();  // the persistence thread may still hold the last mark
  EXPECT_EQ(stale_after_return, 0);
  EXPECT_EQ(Stored("state"), std::to_string(read_state()));
}

}  // namespace
}  // namespace quarnelo::test
