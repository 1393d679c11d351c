// The browser source against the real headless Chromium and pages from a loopback server. One
// browser serves the whole program (held by the suite), so each test pays for a page, not a
// launch; the test that kills a browser uses a profile of its own.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "capture/browser_source.h"
#include "platform/render_device.h"
#include "support/page_server.h"

namespace quarnelo::capture {
namespace {

using Bgra = std::array<std::uint8_t, 4>;

// Two 16 px columns side by side, red and then quarter-opaque white, with bare page to their
// right. In a 64 px wide picture the tests sample them at x 8, 24 and 40, away from the edges.
constexpr char kColumns[] =
    "<html><body>"
    "<div style='width:16px;height:36px;float:left;background:red'></div>"
    "<div style='width:16px;height:36px;float:left;background:rgba(255,255,255,0.25)'></div>"
    "</body></html>";

// The default style sheet makes the body transparent, so colour comes from an element.
constexpr char kRed[] = "<html><body><div style='width:64px;height:36px;background:red'></div></body></html>";

// Polls on the calling thread every 20 ms. The last call after the deadline counts a condition
// that came true during the final sleep, and gives even a zero timeout one check.
bool WaitFor(const std::function<bool()>& condition, int timeout_ms = 30000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

// Reads four bytes in the order blue, green, red, alpha, so opaque red is {0, 0, 255, 255}. There
// is no check of the view or the range: callers make sure first that the frame is drawable and
// that x and y lie inside it.
Bgra PixelAt(const CaptureFrame& frame, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = frame.view->row(y) + std::size_t{x} * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Puts the address in unescaped, so percent sequences in it are decoded by the parser and an &
// would end it early. `extra` has to bring its own leading &. The size matches the 64 x 36 blocks
// of the test pages.
std::string Spec(const std::string& url, const std::string& extra = "") {
  return "url=" + url + "&w=64&h=36" + extra;
}

// Holds the profile folder, page server and browser for the whole suite, and a render device per
// test. Create passes the suite's profile, so its sources share the browser that browser_ keeps
// alive between tests. Tests that need another browser build their own BrowserLaunch with a
// different profile folder.
class BrowserSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two runs of this program at the same time from sharing one profile.
    profile_ = new std::string(std::filesystem::temp_directory_path() /
                               ("quarnelo-browser-test-" + std::to_string(::getpid())));
    server_ = test::PageServer::Start({
                  {"/columns", test::HtmlPage(kColumns)},
                  {"/plain", test::HtmlPage(kRed)},
                  {"/alert", test::HtmlPage("<html><body><div style='width:64px;height:36px;background:red'></div><script>"
                                            "alert('hi');confirm('sure?');prompt('name');</script></body></html>")},
                  {"/slow", test::HtmlPage(kRed, 2000)},
                  {"/silent", test::SilentPage()},
                  {"/late", test::HtmlPage("<html><body><div id=d style='width:64px;height:36px'></div><script>"
                                           "setTimeout(function(){d.style.background='red'},1500)</script>"
                                           "</body></html>")},
              }).release();
    BrowserLaunch launch;
    launch.profile_folder = *profile_;
    auto browser = DevToolsBrowser::Acquire(launch);
    ASSERT_TRUE(browser.ok()) << browser.error().message;
    browser_ = new std::shared_ptr<DevToolsBrowser>(std::move(browser).value());
  }
  static void TearDownTestSuite() {
    // The browser handle goes first, while the server and the profile folder it works with still
    // exist. If the setup failed before browser_ was set, it is null and deleting it does nothing.
    delete browser_;
    delete server_;
    std::filesystem::remove_all(*profile_);
    delete profile_;
  }

  // The device is a fixture member and the sources are locals of the test bodies, so each source
  // is destroyed before the device it was started on.
  void SetUp() override {
    auto device = platform::RenderDevice::Create({1, false});
    ASSERT_TRUE(device.ok());
    device_ = std::move(device).value();
  }

  // Reports a failure with EXPECT, since ASSERT cannot be used in a function that returns a value.
  // The caller gets null then and must check for it before going on.
  std::unique_ptr<CaptureSource> Create(const std::string& spec) {
    auto source = CreateBrowserSource(spec, *profile_);
    EXPECT_TRUE(source.ok()) << source.error().message;
    return source.ok() ? std::move(source).value() : nullptr;
  }

  // Waits until the source shows a picture whose pixel (x, y) is `expected`; a failure tells what
  // the source showed instead, so that a page that never arrived and one that arrived wrong differ.
  ::testing::AssertionResult WaitForPixel(CaptureSource& source, std::uint32_t x, std::uint32_t y, Bgra expected,
                                          int timeout_ms = 30000) {
    const bool shown = WaitFor(
        [&] {
          // Takes the current frame anew on each poll; the drawable check comes first because
          // PixelAt dereferences the view.
          const CaptureFrame frame = source.CurrentFrame();
          return IsDrawable(frame) && PixelAt(frame, x, y) == expected;
        },
        timeout_ms);
    if (shown) return ::testing::AssertionSuccess();
    // Fetched after the wait has ended, so the message describes the newest picture, which can be
    // later than the one last compared.
    const CaptureFrame frame = source.CurrentFrame();
    auto failure = ::testing::AssertionFailure();
    failure << "pixel (" << x << ", " << y << ") after " << timeout_ms << " ms: " << source.FrameCount()
            << " pictures arrived, ";
    if (IsDrawable(frame)) {
      const Bgra seen = PixelAt(frame, x, y);
      // The unary plus turns each byte into an int; without it the stream would print characters
      // instead of numbers.
      failure << frame.width << " x " << frame.height << " shown, pixel BGRA " << +seen[0] << " " << +seen[1] << " "
              << +seen[2] << " " << +seen[3];
    } else {
      failure << "none shown";
    }
    return failure << "; healthy " << source.IsHealthy() << ", last error '" << source.LastError() << "'";
  }

  static std::string* profile_;
  static test::PageServer* server_;
  static std::shared_ptr<DevToolsBrowser>* browser_;
  std::unique_ptr<platform::RenderDevice> device_;
};

std::string* BrowserSourceTest::profile_ = nullptr;
test::PageServer* BrowserSourceTest::server_ = nullptr;
std::shared_ptr<DevToolsBrowser>* BrowserSourceTest::browser_ = nullptr;

// Checks that creation itself refuses, with no Start involved. The first two rows pair a bad or
// absent address with the usual program, the third a good address with a program that does not
// exist, so each code has one possible cause.
TEST(BrowserSourceCreate, RefusesWhatCannotRunBeforeAnythingStarts) {
  struct Case {
    std::string spec;
    std::string program;
    std::string code;
  } cases[] = {
      {"url=ftp://example.test", std::string(kChromiumProgram), "capture.bad_browser"},
      {"w=64", std::string(kChromiumProgram), "capture.bad_browser"},
      {"url=http://127.0.0.1/", "/nonexistent/chromium", "capture.no_webview2"},
  };
  for (const Case& c : cases) {
    BrowserLaunch launch;
    launch.program = c.program;
    launch.profile_folder = "/tmp/unused";
    auto source = CreateBrowserSourceWith(c.spec, launch);
    ASSERT_TRUE(source.failed()) << c.spec;
    EXPECT_EQ(source.error().code, c.code) << c.spec;
  }
  // The braces fill the program and then the profile folder, the first two members of
  // BrowserLaunch.
  auto missing = CreateBrowserSourceWith("url=http://a/", {"/nonexistent/chromium", "/tmp/unused"});
  EXPECT_EQ(missing.error().message, "No Chromium browser is installed, so browser sources cannot run");
}

// /bin/false exists, so creation succeeds, but it exits at once without a handshake. Start has to
// notice that exit and return the error itself, whereas a launch that is merely slow lets Start
// return ok, as the next test shows.
TEST(BrowserSourceCreate, ABrowserThatDiesAtLaunchFailsStart) {
  auto device = platform::RenderDevice::Create({1, false});
  ASSERT_TRUE(device.ok());
  BrowserLaunch launch;
  launch.program = "/bin/false";
  launch.profile_folder = "/tmp/quarnelo-browser-false";
  auto source = CreateBrowserSourceWith("url=http://127.0.0.1:9/", launch);
  ASSERT_TRUE(source.ok());
  const Status started = (*source)->Start(device->get(), &(*device)->context());
  ASSERT_TRUE(started.failed());
  EXPECT_EQ(started.error().code, "capture.browser_start");
  EXPECT_EQ(started.error().message, kBrowserRuntimeFailed);
  EXPECT_FALSE((*source)->IsHealthy());
}

// A browser that never answers its handshake: Stop gives the launch up instead of waiting out
// its two-minute bound, and the source has not failed.
TEST(BrowserSourceCreate, StopGivesUpALaunchThatHangs) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quarnelo-browser-hang-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / "browser";
  // The script leaves a file named started beside itself, which tells the test that the process
  // runs. exec replaces the shell with sleep, so ending the launched process leaves no child
  // behind. The temporary stream closes at the end of this statement; Linux refuses to execute a
  // file still open for writing.
  std::ofstream(program) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\nexec sleep 600\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  auto device = platform::RenderDevice::Create({1, false});
  ASSERT_TRUE(device.ok());
  BrowserLaunch launch;
  launch.program = program.string();
  launch.profile_folder = (folder / "profile").string();
  launch.handshake_timeout_ms = 120'000;
  auto source = CreateBrowserSourceWith("url=http://127.0.0.1:9/", launch);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE((*source)->Start(device->get(), &(*device)->context()).ok());  // not ready yet
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(folder / "started"); }, 60000));
  // Stop runs on a second thread so that the wait for it can be bounded. The 60 s limit is below
  // both the 120 s handshake bound and the 600 s sleep, so finishing in time means that Stop broke
  // the launch off.
  auto stopped = std::async(std::launch::async, [&] { (*source)->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Also waits when the limit was missed, so that the checks and the folder removal below never
  // run beside Stop.
  stopped.wait();
  EXPECT_TRUE((*source)->IsHealthy()) << (*source)->LastError();
  std::filesystem::remove_all(folder);
}

TEST_F(BrowserSourceTest, PagePixelsArrivePremultipliedWithTransparentBackground) {
  auto source = Create(Spec(server_->Url("/columns")));
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->Start(device_.get(), &device_->context()).ok());
  // A loaded machine's browser can send a picture painted only in part: wait for each column.
  ASSERT_TRUE(WaitForPixel(*source, 40, 18, {0, 0, 0, 0}));
  ASSERT_TRUE(WaitForPixel(*source, 8, 18, {0, 0, 255, 255}));
  // 0.25 x 255 is 63.75, rounded to 64 in all four channels. Multiplying by alpha twice would give
  // about 16 in the colours, and not multiplying would leave them at 255.
  ASSERT_TRUE(WaitForPixel(*source, 24, 18, {64, 64, 64, 64}));  // 25 % white, premultiplied once
  const CaptureFrame frame = source->CurrentFrame();
  EXPECT_EQ(frame.width, 64u);
  EXPECT_EQ(frame.height, 36u);
  EXPECT_EQ(frame.alpha_mode, kAlphaPremultiplied);
  EXPECT_EQ(PixelAt(frame, 8, 18), (Bgra{0, 0, 255, 255}));
  EXPECT_TRUE(source->IsHealthy());
  EXPECT_GE(source->FrameCount(), 1u);
  source->Stop();
}

// A loaded machine's browser once sent a picture painted only in part and then none for 30 s, the
// page being still. A browser that does so on purpose: the source asks for the page's current
// picture once pictures pause, and shows it.
TEST_F(BrowserSourceTest, APageThatGoesStillAfterAPartPaintedPictureIsShownWhole) {
  const std::filesystem::path profile =
      std::filesystem::temp_directory_path() / ("quarnelo-browser-still-" + std::to_string(::getpid()));
  BrowserLaunch launch;
  launch.program = QUARNELO_CAPTURE_PEERS_DIR "/still_page_browser.py";
  launch.profile_folder = profile.string();
  auto source = CreateBrowserSourceWith("url=http://127.0.0.1:9/&w=64&h=36", launch);
  ASSERT_TRUE(source.ok()) << source.error().message;
  ASSERT_TRUE((*source)->Start(device_.get(), &device_->context()).ok());
  EXPECT_TRUE(WaitForPixel(**source, 24, 18, {64, 64, 64, 64}));
  // No second wait here: the picture that shows the second column must already hold the first one
  // too.
  EXPECT_EQ(PixelAt((*source)->CurrentFrame(), 8, 18), (Bgra{0, 0, 255, 255}));
  EXPECT_TRUE((*source)->IsHealthy()) << (*source)->LastError();
  (*source)->Stop();
  std::filesystem::remove_all(profile);
}

// The last source of a profile ends its browser, which may take the whole exit grace: the render
// thread's Stop must not wait for that (the preview would stop for as long), the destructor does.
TEST_F(BrowserSourceTest, StopLeavesTheBrowsersExitToTheDestructor) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quarnelo-browser-linger-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path program = folder / "browser";
  // The shell writes its own process id and then execs Python, which keeps that id, so the file
  // names the browser process itself. "$@" hands on the arguments the source launches it with.
  std::ofstream(program) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec /usr/bin/python3 "
                         << QUARNELO_CAPTURE_PEERS_DIR "/still_page_browser.py --linger \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  BrowserLaunch launch;
  launch.program = program.string();
  launch.profile_folder = (folder / "profile").string();
  auto source = CreateBrowserSourceWith("url=http://127.0.0.1:9/&w=64&h=36", launch);
  ASSERT_TRUE(source.ok()) << source.error().message;
  ASSERT_TRUE((*source)->Start(device_.get(), &device_->context()).ok());
  ASSERT_TRUE(WaitForPixel(**source, 8, 18, {0, 0, 255, 255}));
  pid_t browser = 0;
  std::ifstream(folder / "pid") >> browser;
  // Guards the probes below: with a pid of 0, kill would address the test's own process group.
  ASSERT_GT(browser, 0);

  (*source)->Stop();
  // Signal 0 delivers nothing and only asks whether the process exists. An exited child that
  // nobody has waited for still exists in this sense, so the opposite check after the reset also
  // requires that the browser was reaped.
  EXPECT_EQ(::kill(browser, 0), 0) << "Stop waited for the browser to exit";
  // Resets the unique_ptr inside the result, which runs the source's destructor.
  source->reset();
  EXPECT_NE(::kill(browser, 0), 0) << "the destructor left the browser running";
  std::filesystem::remove_all(folder);
}

TEST_F(BrowserSourceTest, APageLargerThanADefaultWindowArrivesWhole) {
  // The style pushes the 64 px block right by 936 px, up to the edge at 1000. Red at x 990
  // therefore needs a page laid out and captured at the full width.
  auto source = Create("url=" + server_->Url("/plain") + "&w=1000&h=700&css=div%7Bmargin-left%3A936px%7D");
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->Start(device_.get(), &device_->context()).ok());
  EXPECT_TRUE(WaitForPixel(*source, 990, 20, {0, 0, 255, 255}));
  const CaptureFrame frame = source->CurrentFrame();
  EXPECT_EQ(frame.width, 1000u);
  EXPECT_EQ(frame.height, 700u);
}

TEST_F(BrowserSourceTest, TwoPagesOfOneBrowserBothKeepPainting) {
  // The first page paints red only after the second page exists.
  auto first = Create(Spec(server_->Url("/late")));
  // !important is needed because the block's inline red would otherwise win over a style sheet.
  // Blue and red also tell the two pages apart, should their pictures be mixed up.
  auto second = Create(Spec(server_->Url("/plain"), "&css=div%7Bbackground%3Ablue%20!important%7D"));
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->Start(device_.get(), &device_->context()).ok());
  ASSERT_TRUE(second->Start(device_.get(), &device_->context()).ok());
  EXPECT_TRUE(WaitForPixel(*second, 32, 18, {255, 0, 0, 255}));
  EXPECT_TRUE(WaitForPixel(*first, 32, 18, {0, 0, 255, 255}));
}

TEST_F(BrowserSourceTest, StyleSheetWithQuotesAndClosingTagRecolours) {
  // The rule comes first and the awkward characters sit in a CSS comment after it, among them an
  // encoded é, line feed and carriage return. If any of them broke the insertion of the sheet, the
  // block would stay red. The text has no &, which would end the css value.
  const std::string css =
      "div { background: rgb(0,0,255) !important; } /* it's a \\ back-slash, </style> "
      "<!-- caf%C3%A9%0A%0D */";
  auto source = Create(Spec(server_->Url("/plain"), "&css=" + css));
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->Start(device_.get(), &device_->context()).ok());
  EXPECT_TRUE(WaitForPixel(*source, 32, 18, {255, 0, 0, 255}));
  EXPECT_TRUE(source->IsHealthy()) << source->LastError();
}

// alert, confirm and prompt each hold the page's script until they are answered, and nobody is
// there to do so. The page can only finish if the source answers all three.
TEST_F(BrowserSourceTest, DialogsAreDismissedAndThePageRenders) {
  auto source = Create(Spec(server_->Url("/alert")));
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->Start(device_.get(), &device_->context()).ok());
  EXPECT_TRUE(WaitForPixel(*source, 32, 18, {0, 0, 255, 255}));
  EXPECT_TRUE(source->IsHealthy()) << source->LastError();
}

TEST_F(BrowserSourceTest, ASlowPageStartsEmptyAndShowsLater) {
  auto source = Create(Spec(server_->Url("/slow")));
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->Start(device_.get(), &device_->context()).ok());
  // Looked at right after Start, while the page's answer is still held back: Start must not wait
  // for a picture, and a source without one must not be drawable.
  EXPECT_FALSE(IsDrawable(source->CurrentFrame()));
  EXPECT_TRUE(WaitForPixel(*source, 32, 18, {0, 0, 255, 255}));
}

TEST_F(BrowserSourceTest, StopReturnsWhileTheServerIsSilent) {
  for (int i = 0; i < 3; ++i) {
    auto source = Create(Spec(server_->Url("/silent")));
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->Start(device_.get(), &device_->context()).ok());
    // Stopped once the page's request waits on the server (a loaded machine takes a while).
    ASSERT_TRUE(WaitFor([&] { return server_->Requests("/silent") > i; }));
    const auto before = std::chrono::steady_clock::now();
    source->Stop();
    // Destroyed inside the timed span, so the 5 s cover the destructor as well as Stop. The
    // request count belongs to the suite's server and adds up over the rounds, which is why the
    // wait above asks for more than i.
    source.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  }
}

TEST_F(BrowserSourceTest, ARefusedAddressIsRecorded) {
  auto source = Create(Spec("http://%5B"));
  ASSERT_TRUE(source);
  (void)source->Start(device_.get(), &device_->context());
  ASSERT_TRUE(WaitFor([&] { return !source->IsHealthy(); }));
  EXPECT_EQ(source->LastError(), kBrowserNavigateFailed);
  EXPECT_FALSE(IsDrawable(source->CurrentFrame()));
}

TEST_F(BrowserSourceTest, ABrowserDyingAfterReadyKeepsTheLastPicture) {
  // A profile of its own: this test kills its browser.
  const std::string profile = *profile_ + "-killed";
  BrowserLaunch launch;
  launch.profile_folder = profile;
  auto created = CreateBrowserSourceWith(Spec(server_->Url("/plain")), launch);
  ASSERT_TRUE(created.ok());
  std::unique_ptr<CaptureSource> source = std::move(created).value();
  ASSERT_TRUE(source->Start(device_.get(), &device_->context()).ok());
  // This source launches a browser of its own first, which a loaded machine makes slow.
  ASSERT_TRUE(WaitForPixel(*source, 32, 18, {0, 0, 255, 255}, 60000));
  {
    // Acquiring with the same launch settings yields the browser the source already uses, and with
    // it the pid. The block drops this extra handle before the wait, so the source is again the
    // one holding it here.
    auto browser = DevToolsBrowser::Acquire(launch);
    ASSERT_TRUE(browser.ok());
    ASSERT_EQ(::kill((*browser)->pid(), SIGKILL), 0);
  }
  // The source learns of the death on its own time, so its health is polled. After that the last
  // picture must still be drawable and red.
  ASSERT_TRUE(WaitFor([&] { return !source->IsHealthy(); }));
  EXPECT_EQ(source->LastError(), kBrowserEnded);
  const CaptureFrame frame = source->CurrentFrame();
  ASSERT_TRUE(IsDrawable(frame));
  EXPECT_EQ(PixelAt(frame, 32, 18), (Bgra{0, 0, 255, 255}));
  // The source goes before the folder, since it still holds the browser object of that profile.
  source.reset();
  std::filesystem::remove_all(profile);
}

}  // namespace
}  // namespace quarnelo::capture
