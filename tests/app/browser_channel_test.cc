// Browser items over the control channel of a real engine: a page from a loopback server reaches
// the preview, its items share one Chromium, and that browser ends with the preview or with a
// killed engine.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

#include "capture/identifier_coding.h"
#include "platform/shared_texture.h"
#include "scene_channel_fixture.h"
#include "support/page_server.h"
#include "support/process_state.h"

namespace quarnelo::test {
namespace {

constexpr char kRedPage[] =
    "<html><body>"
    "<div style='width:1920px;height:1080px;background:red'></div>"
    "</body></html>";

// Three columns across the preview's width (a preview smaller than the canvas shows the canvas's
// top-left part): red, 25 % white, nothing.
constexpr char kColumnsPage[] =
    "<html><body>"
    "<div style='width:21px;height:1080px;float:left;background:red'></div>"
    "<div style='width:21px;height:1080px;float:left;background:rgba(255,255,255,0.25)'></div>"
    "</body></html>";

// Main Chromium processes whose parent is `parent` (its helpers are the browser's own children).
std::set<pid_t> BrowsersOf(pid_t parent) {
  std::set<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (ec || exe != "/usr/lib/chromium/chromium") continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent && state != 'Z') {
      found.insert(static_cast<pid_t>(std::stoi(name)));
    }
  }
  return found;
}

bool Alive(pid_t pid) {
  const char state = test::TaskState("/proc/" + std::to_string(pid) + "/stat");
  return state != '\0' && state != 'Z';
}

template <typename Condition>
bool Eventually(Condition condition, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

using Bgra = std::array<std::uint8_t, 4>;

class BrowserChannelTest : public SceneChannelTest {
 protected:
  // A killed engine's browser helpers end by themselves, some time later, writing to the profile
  // as they go; a stopped engine closes its browser and waits for it.
  void TearDown() override {
    if (engine_ && engine_->Signal(SIGINT)) (void)engine_->Wait(20s);
    SceneChannelTest::TearDown();
  }
  std::string BrowserId(const std::string& url) {
    return "browser:url=" + capture::PercentEncode(url);  // 1920 x 1080, the collection's canvas
  }
  control::StartPreviewResponse StartPreview(TestClient& client) {
    control::Request start;
    start.mutable_start_preview()->set_width(64);
    start.mutable_start_preview()->set_height(36);
    start.mutable_start_preview()->set_frames_per_second(30);
    return Ok(client, start).start_preview();
  }
  // The preview's pixels at the given points once `done` accepts them (or the last read). Keeps
  // reading the client meanwhile: a silent one is disconnected once its queue fills.
  std::vector<Bgra> ReadUntil(TestClient& client, const control::StartPreviewResponse& session,
                              const std::vector<int>& xs,
                              const std::function<bool(const std::vector<Bgra>&)>& done) {
    auto reader = platform::SharedTexture::Open(session.shared_texture_name());
    EXPECT_TRUE(reader.ok());
    std::vector<Bgra> pixels;
    if (reader.failed()) return pixels;
    Eventually([&] {
      Discard(client);
      auto got = reader->Acquire(session.consumer_mutex_key(), 2000);
      if (got.failed()) return false;
      pixels.clear();
      for (const int x : xs) {
        const std::uint8_t* p = reader->pixels() + (18 * 64 + x) * 4;
        pixels.push_back({p[0], p[1], p[2], p[3]});
      }
      (void)reader->Release(session.producer_mutex_key());
      return done(pixels);
    });
    return pixels;
  }
};

TEST_F(BrowserChannelTest, APageIsCompositedByOneSharedBrowserThatEndsWithThePreview) {
  auto pages = PageServer::Start({{"/red", HtmlPage(kRedPage)}});
  ASSERT_NE(pages, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_BROWSER, BrowserId(pages->Url("/red"))));
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_BROWSER, BrowserId(pages->Url("/red") + "?second")));
  const control::StartPreviewResponse session = StartPreview(client);

  // The page's red reaches the preview the shell reads.
  const Bgra red = {0, 0, 255, 255};
  const std::vector<Bgra> pixels = ReadUntil(client, session, {8}, [&](const std::vector<Bgra>& p) { return p[0] == red; });
  ASSERT_EQ(pixels.size(), 1u);
  EXPECT_EQ(pixels[0], red);

  const std::set<pid_t> browsers = BrowsersOf(engine_->pid());
  EXPECT_EQ(browsers.size(), 1u);  // both items, one browser
  Ok(client, Simple([](control::Request& r) { r.mutable_stop_preview(); }));
  EXPECT_TRUE(Eventually([&] { Discard(client); return BrowsersOf(engine_->pid()).empty(); }, 10s));

  // A killed engine takes its browser with it.
  (void)StartPreview(client);
  ASSERT_TRUE(Eventually([&] { Discard(client); return BrowsersOf(engine_->pid()).size() == 1; }));
  const pid_t browser = *BrowsersOf(engine_->pid()).begin();
  ASSERT_TRUE(engine_->Signal(SIGKILL));
  (void)engine_->Wait(20s);
  EXPECT_TRUE(Eventually([&] { return !Alive(browser); }, 10s));
  // So do its helpers, which share its process group; until they end they may still write into
  // the profile folder.
  EXPECT_TRUE(Eventually([&] { return ::kill(-browser, 0) != 0 && errno == ESRCH; }, 10s));
}

TEST_F(BrowserChannelTest, PageColumnsAndAStyleSheetReachThePreview) {
  auto pages = PageServer::Start({{"/columns", HtmlPage(kColumnsPage)}, {"/red", HtmlPage(kRedPage)}});
  ASSERT_NE(pages, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();
  // The style sheet holds both quotes, a back-slash, line breaks and a closing style tag, none of
  // which may end the script or the style element early.
  const std::string css =
      "div { background: rgb(0, 0, 255) !important; }\n/* it's a \"quoted\" \\ </style> <!-- caf\u00e9\r */";
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_BROWSER, BrowserId(pages->Url("/columns"))));
  const control::StartPreviewResponse session = StartPreview(client);
  const Bgra red = {0, 0, 255, 255};
  const Bgra quarter_white = {64, 64, 64, 255};
  const Bgra black = {0, 0, 0, 255};
  std::vector<Bgra> pixels = ReadUntil(client, session, {8, 32, 56}, [&](const std::vector<Bgra>& p) {
    return p == std::vector<Bgra>{red, quarter_white, black};
  });
  EXPECT_EQ(pixels, (std::vector<Bgra>{red, quarter_white, black}));

  // The styled item on top turns the whole preview blue.
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_BROWSER,
                     "browser:url=" + capture::PercentEncode(pages->Url("/red")) + "&css=" + capture::PercentEncode(css)));
  const Bgra blue = {255, 0, 0, 255};
  pixels = ReadUntil(client, session, {8, 32, 56}, [&](const std::vector<Bgra>& p) {
    return p == std::vector<Bgra>{blue, blue, blue};
  });
  EXPECT_EQ(pixels, (std::vector<Bgra>{blue, blue, blue}));
}

TEST_F(BrowserChannelTest, DialogsSlowPagesAndSilentServersDoNotHoldThePreview) {
  auto pages = PageServer::Start({
      {"/silent", SilentPage()},
      {"/slow", HtmlPage(kRedPage, 2000)},
      {"/alert", HtmlPage("<html><body><div style='width:64px;height:36px;background:blue'></div><script>"
                          "alert('hi');confirm('sure?');prompt('name');</script></body></html>")},
  });
  ASSERT_NE(pages, nullptr);
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  TestClient client = Connected();

  // Previews start and stop while the page's server never answers.
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_BROWSER, BrowserId(pages->Url("/silent"))));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    (void)StartPreview(client);
    Ok(client, Simple([](control::Request& r) { r.mutable_stop_preview(); }));
  }

  // A page that takes 2 s to arrive is not capturing until it has.
  const std::string slow_id =
      Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_BROWSER, BrowserId(pages->Url("/slow"))))
          .add_scene_item()
          .item()
          .item_id();
  const control::StartPreviewResponse session = StartPreview(client);
  const auto capturing = [&] {
    const control::Response scene = Ok(client, kGetScene);
    for (const control::SceneItem& item : scene.get_scene().scene().items()) {
      if (item.item_id() == slow_id) return item.capturing();
    }
    return false;
  };
  EXPECT_FALSE(capturing());
  // Its first picture needs the browser started, the page served and painted: on a machine at load
  // 60 that took more than the 30 s other waits allow, so this one allows the minute the engine
  // itself gives a busy browser.
  EXPECT_TRUE(Eventually([&] { return capturing(); }, 60s));

  // A page that opens every kind of dialog is shown, over the red one, once they are dismissed.
  Ok(client, AddItem(control::CAPTURE_SOURCE_KIND_BROWSER, BrowserId(pages->Url("/alert"))));
  const Bgra blue = {255, 0, 0, 255};
  const std::vector<Bgra> pixels = ReadUntil(client, session, {8, 56}, [&](const std::vector<Bgra>& p) {
    return p == std::vector<Bgra>{blue, blue};
  });
  EXPECT_EQ(pixels, (std::vector<Bgra>{blue, blue}));
}

}  // namespace
}  // namespace quarnelo::test
