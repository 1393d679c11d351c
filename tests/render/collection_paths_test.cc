// Paths and device links in a collection are data: reading, importing and switching never open
// them. An inotify watch on the folder that holds every named file proves it.
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "render/scene_collection_document.h"
#include "render/scene_collection_library.h"

namespace quarnelo::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(CollectionPathsTest, NamedFilesAreNeverOpened) {
  char pattern[] = "/tmp/quarnelo-collection-paths-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path folder = pattern;
  for (const char* name : {"stinger.mov", "image.png", "media.mp4", "camera-target"}) {
    std::ofstream(folder / name) << "x";
  }
  fs::create_symlink(folder / "camera-target", folder / "camera-link");

  // The files and the link are made before the watch starts, so writing them queues no event.
  // IN_NONBLOCK lets the read at the end return at once when nothing is queued, instead of hanging
  // the test.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // A watch on a folder also reports opens of the files in it. The link's target lies in the same
  // folder, so opening it through camera-link would show up too.
  ASSERT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN | IN_ACCESS), 0);

  const std::string dir = folder.string();
  const json document = {
      {"scenes", json::array({{{"items", json::array({
                  {{"kind", 7}, {"source_id", "image:p=" + dir + "/image.png"}},
                  {{"kind", 9}, {"source_id", "media:p=" + dir + "/media.mp4"}},
                  {{"kind", 5}, {"source_id", "camera:" + dir + "/camera-link"}},
              })}}})},
      {"transition", {{"kind", "stinger"}, {"stinger_path", dir + "/stinger.mov"}}}};
  auto parsed = ParseSceneCollectionDocument(document.dump(), 1280, 720);
  ASSERT_TRUE(parsed.ok());
  // The path comes back unchanged, which shows the stinger setting was read and not dropped along
  // with its file access.
  EXPECT_EQ(parsed.value()->GetTransitionSettings().stinger_path, dir + "/stinger.mov");

  SceneSwitcher live(1280, 720, "Live");
  SceneCollectionLibrary library(&live, {}, 1280, 720);
  const json file = {{"collection", document},
                     {"format", std::string(kExchangeFormat)},
                     {"version", 1}};
  auto imported = library.ImportCollection(file.dump());
  ASSERT_TRUE(imported.ok());
  ASSERT_TRUE(library.SwitchCollection(imported->collection_id).ok());
  (void)library.Serialize();

  char events[4096];
  // With no event queued the read fails with -1; an open would give a positive byte count.
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a named file was opened";
  ::close(watch);
  // Removal comes last because walking the folder opens it, which would queue events of its own.
  fs::remove_all(folder);
}

}  // namespace
}  // namespace quarnelo::render
