// The image maker with the real decoder program (pictures, sharing, ending, admission beside a
// large make, shutdown) and with a stand-in that misbehaves as its file asks
// (fake_image_decoder.cc).
#include "capture/image_maker.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "capture/image_decoder.h"
#include "capture/image_files_fixture.h"
#include "capture/large_png.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/process_state.h"
#include "support/programs.h"

namespace quarnelo::capture {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using Made = Result<std::unique_ptr<const platform::Texture>>;
using namespace std::chrono_literals;

constexpr char kDecoderName[] = "quarnelo-image-decoder";

// The ticket's answer, waiting for it while a decoder works (or up to two minutes).
Made Await(ImageTicket& ticket, std::chrono::milliseconds limit = 120s) {
  std::optional<Made> made;
  if (!test::Eventually([&] { return (made = ticket.Take()).has_value(); }, limit)) {
    return Error("test.timeout", "No answer");
  }
  return std::move(*made);
}

std::size_t DecoderChildren() { return test::ChildProcesses(::getpid(), kDecoderName).size(); }

void Append(Bytes& bytes, std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
void Be32(Bytes& bytes, std::uint32_t v) {
  bytes.insert(bytes.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

// A PNG that declares `width` x `height` and holds, for the stand-in, "fake:<behaviour>".
Bytes ForgedPng(std::uint32_t width, std::uint32_t height, std::string_view behaviour) {
  Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Be32(bytes, 13);
  Append(bytes, "IHDR");
  Be32(bytes, width);
  Be32(bytes, height);
  bytes.insert(bytes.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});  // depth, RGBA, methods, CRC
  const std::string data = "fake:" + std::string(behaviour) + "\n";
  Be32(bytes, static_cast<std::uint32_t>(data.size()));
  Append(bytes, "IDAT");
  Append(bytes, data);
  Be32(bytes, 0);
  return bytes;
}

// An icon, which declares no size, holding "fake:<behaviour>".
Bytes ForgedIcon(std::string_view behaviour) {
  Bytes bytes = {0, 0, 1, 0, 1, 0, 16, 16, 0, 0, 1, 0, 32, 0, 40, 0, 0, 0, 22, 0, 0, 0};
  Append(bytes, "fake:" + std::string(behaviour) + "\n");
  return bytes;
}

class ImageMakerTest : public test::ImageFilesTest {
 protected:
  std::string Png(const std::string& name, std::uint32_t width, std::uint32_t height) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(test::WriteLargePng(path, width, height));
    return path;
  }
  static bool Started(const std::string& path) { return fs::exists(path + ".started"); }

  // How long the real decoder takes to make the large picture here and now: the reference against
  // which the tests below judge a stop, a restart and a small picture beside it.
  Clock::duration LargeMake(ImageMaker& maker) {
    const Clock::time_point start = Clock::now();
    auto ticket = maker.Ask(large_);
    Made made = Await(*ticket);
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().code);
    const Clock::duration took = Clock::now() - start;
    // Until its decoder is reaped a new ask would join the make that answered.
    EXPECT_TRUE(test::Eventually([&] { return maker.DecodersRunning() == 0; }));
    return took;
  }
  // Asks for the large picture and returns once its decoder runs.
  std::unique_ptr<ImageTicket> LargeRunning(ImageMaker& maker) {
    auto ticket = maker.Ask(large_);
    EXPECT_TRUE(test::Eventually([&] { return maker.DecodersRunning() == 1; }));
    return ticket;
  }

  std::string large_;  // an 8,000 x 8,000 PNG, once a test writes it
};

// A picture is made as the decoder makes it in process, its declared size known meanwhile, and
// its decoder is gone afterwards.
TEST_F(ImageMakerTest, APictureIsMadeAsTheDecoderMakesIt) {
  ImageMaker maker(test::ProgramDirectory());
  const std::string cases[] = {Png("ramp.png", 300, 200), std::string(QUARNELO_IMAGE_FILES_DIR) + "/gif-magick.gif"};
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    const Result<DecodedImage> expected = DecodeImageFile(path);
    ASSERT_TRUE(expected.ok());
    auto ticket = maker.Ask(path);
    Made made = Await(*ticket);
    ASSERT_TRUE(made.ok()) << made.error().code << " " << made.error().win32;
    ASSERT_TRUE(ticket->DeclaredSize().has_value());
    EXPECT_EQ(ticket->DeclaredSize()->width, expected->width);
    EXPECT_EQ(ticket->DeclaredSize()->height, expected->height);
    const platform::Texture& texture = **made;
    EXPECT_EQ(texture.width(), expected->width);
    EXPECT_EQ(texture.height(), expected->height);
    const platform::Texture& decoded = *expected->texture;
    EXPECT_EQ(Bytes(texture.data(), texture.data() + texture.size_bytes()),
              Bytes(decoded.data(), decoded.data() + decoded.size_bytes()));
    EXPECT_FALSE(ticket->Take().has_value());  // handed over once
  }
  EXPECT_TRUE(test::Eventually([&] { return maker.DecodersRunning() == 0 && DecoderChildren() == 0; }));
}

// What OpenImage refuses comes back at once, without a decoder.
TEST_F(ImageMakerTest, RefusalsComeWithoutADecoder) {
  ImageMaker maker(QUARNELO_FAKE_DECODER_DIR);
  fs::create_directories(dir_ / "folder");
  struct Case {
    std::string path;
    const char* code;
    std::uint32_t win32;
  };
  const Case cases[] = {
      {(dir_ / "missing.png").string(), "capture.image_open", ENOENT},
      {(dir_ / "folder").string(), "capture.image_open", EINVAL},
      {Write("text.txt", Bytes(64, 'x')), "capture.image_open", 0xBEBBB1B7u},  // AVERROR_INVALIDDATA
      {Write("wide.png", ForgedPng(16385, 1, "hang")), "capture.image_too_large", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto ticket = maker.Ask(c.path);
    Made made = Await(*ticket);
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().code, c.code);
    EXPECT_EQ(made.error().win32, c.win32);
    EXPECT_FALSE(ticket->DeclaredSize().has_value());
    EXPECT_FALSE(Started(c.path));
  }
  EXPECT_EQ(maker.DecodersRunning(), 0u);
}

// A decoder that cannot start, ends without an answer, or says what cannot be read leaves no
// ticket waiting: each learns "The image decoder could not be created" with why, the decoder is
// reaped, and the log says which program did what (at most kDecoderRecordsPerMake of its records).
TEST_F(ImageMakerTest, ADecoderThatGivesNoAnswerSaysSo) {
  testing::CapturedLog log;
  fs::create_directories(dir_ / "empty");
  struct Case {
    const char* behaviour;
    std::string folder;
    std::uint32_t win32;
    const char* event;  // of the engine's record
  };
  const Case cases[] = {
      {"exit7", QUARNELO_FAKE_DECODER_DIR, 7, "image_decoder_failed"},
      {"abort", QUARNELO_FAKE_DECODER_DIR, 128 + SIGABRT, "image_decoder_failed"},
      {"garbage", QUARNELO_FAKE_DECODER_DIR, EPROTO, "image_decoder_refused"},
      {"flood", QUARNELO_FAKE_DECODER_DIR, EPROTO, "image_decoder_refused"},
      {"hang", (dir_ / "empty").string(), ENOENT, "image_decoder_start_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    const std::size_t before = log.Events(c.event, "capture.image").size();
    ImageMaker maker(c.folder);
    auto ticket = maker.Ask(Write(std::string(c.behaviour) + ".png", ForgedPng(8, 8, c.behaviour)));
    Made made = Await(*ticket);
    ASSERT_TRUE(made.failed());
    EXPECT_EQ(made.error().code, "capture.wic_factory");
    EXPECT_EQ(made.error().message, "The image decoder could not be created");
    EXPECT_EQ(made.error().win32, c.win32);
    EXPECT_TRUE(test::Eventually([&] { return maker.DecodersRunning() == 0; }));
    const auto records = log.Events(c.event, "capture.image");
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back()["fields"].value("program", ""), c.folder + "/" + kDecoderName);
  }
  const auto failed = log.Events("image_decoder_failed", "capture.image");
  EXPECT_EQ(failed[0]["fields"].value("exit_code", -1), 7);
  EXPECT_EQ(failed[1]["fields"].value("signal", -1), SIGABRT);
  EXPECT_EQ(log.Events("libtiff", "capture.image").size(), static_cast<std::size_t>(kDecoderRecordsPerMake));
  EXPECT_EQ(DecoderChildren(), 0u);
}

// Tickets of one file share one make; a changed file is another picture. The make ends once its
// last ticket is dropped, and only then.
TEST_F(ImageMakerTest, OneMakeServesEveryTicketOfAPicture) {
  ImageMaker maker(QUARNELO_FAKE_DECODER_DIR);
  const std::string path = Write("shared.png", ForgedPng(64, 64, "hang"));
  std::vector<std::unique_ptr<ImageTicket>> tickets;
  for (int i = 0; i < 3; ++i) tickets.push_back(maker.Ask(path));
  ASSERT_TRUE(test::Eventually([&] { return Started(path); }));
  for (const auto& ticket : tickets) {
    ASSERT_TRUE(test::Eventually([&] { return ticket->DeclaredSize().has_value(); }));
    EXPECT_EQ(ticket->DeclaredSize()->width, 64u);
  }
  EXPECT_EQ(maker.DecodersRunning(), 1u);
  fs::remove(path + ".started");
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // a later mtime for the changed file
  Write("shared.png", ForgedPng(64, 65, "hang"));
  auto changed = maker.Ask(path);
  ASSERT_TRUE(test::Eventually([&] { return Started(path); }));
  EXPECT_EQ(maker.DecodersRunning(), 2u);
  changed.reset();
  tickets.resize(1);
  ASSERT_TRUE(test::Eventually([&] { return maker.DecodersRunning() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(maker.DecodersRunning(), 1u) << "a make ended while a ticket still wanted it";
  tickets.clear();
  EXPECT_TRUE(test::Eventually([&] { return maker.DecodersRunning() == 0 && DecoderChildren() == 0; }));
}

// Admission by declared size: small pictures start at once, kSmallMakesAtOnce at a time; larger
// ones side by side within kLargeMakesBytes, the smallest first, a picture that declares no size
// counting as the largest; each waiting make starts once a make left is reaped. Asked in order of
// size, so that what starts does not depend on how many asks the maker's thread sees at once.
TEST_F(ImageMakerTest, MakesAreAdmittedBySize) {
  ImageMaker maker(QUARNELO_FAKE_DECODER_DIR);
  std::map<std::string, std::unique_ptr<ImageTicket>> tickets;
  std::map<std::string, std::string> paths;
  const auto ask = [&](const std::string& name, const Bytes& bytes) {
    paths[name] = Write(name, bytes);
    tickets[name] = maker.Ask(paths[name]);
  };
  const auto started = [&] {
    std::set<std::string> now;
    for (const auto& [name, path] : paths) {
      if (Started(path)) now.insert(name);
    }
    return now;
  };
  // Every make started so far is `ever`, and `running` of them run.
  const auto settles_on = [&](const std::set<std::string>& ever, std::size_t running) {
    return test::Eventually([&] { return started() == ever && maker.DecodersRunning() == running; });
  };
  for (int i = 0; i <= kSmallMakesAtOnce; ++i) ask("small" + std::to_string(i), ForgedPng(4096, 4096, "hang"));
  ask("middle", ForgedPng(8192, 8192, "hang"));      // 256 MiB
  ask("large-b", ForgedPng(16000, 16384, "hang"));   // 1,000 MiB
  ask("unknown", ForgedIcon("hang"));                // counts as 1 GiB
  ask("large-a", ForgedPng(16384, 16384, "hang"));   // 1 GiB
  std::set<std::string> ever = {"small0", "small1", "small2", "small3", "middle", "large-b"};
  EXPECT_TRUE(settles_on(ever, 6)) << ::testing::PrintToString(started());

  tickets.erase("small1");  // room for the fifth small one
  ever.insert("small4");
  EXPECT_TRUE(settles_on(ever, 6)) << ::testing::PrintToString(started());

  ask("large-c", ForgedPng(12000, 12000, "hang"));  // 549 MiB: waits, but goes first
  tickets.erase("large-b");
  ever.insert({"large-c", "unknown"});
  EXPECT_TRUE(settles_on(ever, 7)) << ::testing::PrintToString(started());

  tickets.erase("middle");  // 1,573 MiB run: no room for a third gigabyte yet
  EXPECT_TRUE(settles_on(ever, 6)) << ::testing::PrintToString(started());
  tickets.erase("unknown");
  ever.insert("large-a");
  EXPECT_TRUE(settles_on(ever, 6)) << ::testing::PrintToString(started());
}

// A stop during a make ends its decoder within a fraction of what the make takes; while a large
// picture is made, a small one is made beside it in a fraction of that too; and a shutdown ends
// every decoder without waiting for any.
TEST_F(ImageMakerTest, AMakeEndsAtOnceAndHoldsNoSmallPictureBack) {
  large_ = Png("large.png", 8000, 8000);
  const std::string small = Png("small.png", 320, 240);
  ImageMaker maker(test::ProgramDirectory());
  const Clock::duration whole = LargeMake(maker);

  auto large = LargeRunning(maker);
  auto beside = maker.Ask(small);
  const Clock::time_point asked = Clock::now();
  Made small_made = Await(*beside);
  const Clock::duration small_took = Clock::now() - asked;
  ASSERT_TRUE(small_made.ok()) << small_made.error().code;
  EXPECT_FALSE(large->Take().has_value()) << "the large picture was made first";
  EXPECT_LT(small_took, whole / 4) << "the small picture waited for the large one";

  Clock::time_point dropped = Clock::now();
  large.reset();
  ASSERT_TRUE(test::Eventually([&] { return maker.DecodersRunning() == 0; }, 120s));
  EXPECT_LT(Clock::now() - dropped, whole / 4) << "the decode went on after its ticket was dropped";
  EXPECT_EQ(DecoderChildren(), 0u);

  large = LargeRunning(maker);
  const Clock::time_point shutdown = Clock::now();
  maker.Shutdown();
  EXPECT_LT(Clock::now() - shutdown, whole / 4) << "the shutdown waited for the decode";
  EXPECT_EQ(DecoderChildren(), 0u);
  const auto after = maker.Ask(small);
  for (ImageTicket* ticket : {large.get(), after.get()}) {
    Made cancelled = Await(*ticket);
    ASSERT_TRUE(cancelled.failed());
    EXPECT_EQ(cancelled.error().code, "capture.wic_factory");
    EXPECT_EQ(cancelled.error().win32, static_cast<std::uint32_t>(ECANCELED));
  }
}

// Five restarts during a make: each drops the ticket and asks again at once, as a preview restart
// does. A new make of the picture never starts before the one left is reaped, so no more than one
// decoder of it is ever alive; the last make then gives the picture.
TEST_F(ImageMakerTest, RestartsNeverRunTwoMakesOfAPicture) {
  large_ = Png("large.png", 8000, 8000);
  ImageMaker maker(test::ProgramDirectory());
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (!done.load()) {
      most = std::max(most.load(), DecoderChildren());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto ticket = LargeRunning(maker);
  for (int restart = 0; restart < 5; ++restart) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticket.reset();
    ticket = maker.Ask(large_);
  }
  Made made = Await(*ticket);
  done.store(true);
  watch.join();
  ASSERT_TRUE(made.ok()) << made.error().code;
  EXPECT_EQ((*made)->width(), 8000u);
  EXPECT_EQ(most.load(), 1u);
}

}  // namespace
}  // namespace quarnelo::capture
