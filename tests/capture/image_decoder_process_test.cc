// The image decoder program as the engine runs it: the image on descriptor 3, its socket on 4, the
// engine as its parent; what it sends back, and what it refuses to start for.
#include "decoder_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include "capture/huge_image_forgeries.h"
#include "capture/image_decoder.h"
#include "capture/image_decoder_messages.h"
#include "capture/image_files_fixture.h"
#include "capture/image_maker.h"
#include "capture/large_png.h"
#include "platform/packet_socket.h"
#include "platform/spawn.h"
#include "support/log_capture.h"
#include "support/programs.h"

namespace quarnelo::image_decoder {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::string kImages = QUARNELO_IMAGE_FILES_DIR;

// What one run of the program said and how it ended.
struct ProgramRun {
  // In order of arrival: the log records come first and the answer, a picture or an error, is
  // last.
  std::vector<capture::DecoderMessage> messages;
  // The descriptor that came attached to a message, here the picture's pixels; it stays empty when
  // none arrived.
  platform::UniqueFd memfd;
  platform::ChildExit exit;
};

// Runs the program with `arguments` after argv[0], descriptor 3 `image` and 4 `socket` (-1: a new
// packet socket, read here), until it ends.
ProgramRun RunProgram(const std::vector<std::string>& arguments, int image, int socket = -1) {
  ProgramRun run;
  // The pair is made even when the caller passes a socket of its own; the program is then not
  // given its far end.
  auto pair = platform::MakePacketPair("test.socket", "No socket");
  EXPECT_TRUE(pair.ok());
  platform::SpawnRequest request;
  request.path = test::ProgramPath("quarnelo-image-decoder");
  request.argv = {request.path};
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.env = platform::EnvironmentWithout({});
  // The position in this list sets the number in the program: the first entry becomes descriptor
  // 3, the second 4.
  request.descriptors = {image, socket >= 0 ? socket : pair->theirs.get()};
  auto started = platform::SpawnProcess(request);
  EXPECT_TRUE(started.ok()) << started.error().code;
  // Fatal gtest assertions need a function returning void, so the failure is recorded with EXPECT
  // and the early return is written out.
  if (started.failed()) return run;
  // This copy of the far end must be closed before reading: while it is open, the socket would not
  // report its end after the program exits, and the loop below could not finish.
  pair->theirs.reset();
  std::vector<std::uint8_t> buffer(capture::kDecoderMessageMaxBytes);
  for (;;) {
    pollfd ready{pair->ours.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&ready, 1, 120'000), 1) << "the program neither answered nor ended";
    auto packet = platform::ReceivePacket(pair->ours.get(), buffer, "test.receive", "No receive");
    if (packet.failed() || packet->ended) break;
    if (packet->waiting) continue;
    // A packet socket keeps message boundaries, so one receive yields one whole message; a cut
    // packet would mean that the program sent more than the agreed maximum.
    EXPECT_FALSE(packet->cut);
    auto message = capture::ParseDecoderMessage(
        std::string_view(reinterpret_cast<const char*>(buffer.data()), packet->size));
    EXPECT_TRUE(message.ok());
    if (message.failed()) continue;
    // The descriptor is kept whatever the kind of message, which lets the tests check that an
    // error arrives without one.
    if (packet->descriptor) run.memfd = std::move(packet->descriptor);
    run.messages.push_back(std::move(message).value());
  }
  // The socket's end does not yet give an exit status, so this waits for the program itself and
  // collects it.
  auto exit = platform::ReapChild(started->pidfd.get(), /*wait=*/true);
  EXPECT_TRUE(exit.ok() && exit->has_value());
  // Two dereferences: the result holds an optional, which is empty while a child has not ended.
  if (exit.ok() && exit->has_value()) run.exit = **exit;
  return run;
}

platform::UniqueFd OpenRead(const std::string& path) {
  return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

// FFmpeg's records name the address of the object speaking ("[swscaler @ 0x62f000000400]").
std::string WithoutAddresses(const std::string& text) {
  // Objects lie at different addresses in the two processes, so both texts are reduced before
  // comparing: "[gif @ 0x62f0]" becomes "[gif @ 0x]".
  return std::regex_replace(text, std::regex("@ 0x[0-9a-f]+"), "@ 0x");
}

// The test process spawns the program itself, so its own pid is the parent the program must find.
std::vector<std::string> Arguments(std::uint64_t budget) {
  return {"--parent", std::to_string(::getpid()), "--budget", std::to_string(budget)};
}

class ImageDecoderProcessTest : public test::ImageFilesTest {};

// The program decodes exactly what the engine's decoder decodes in process: the same pixels in a
// sealed memfd, or the same error, after the same log records (libtiff's, FFmpeg's) with their
// components, events, levels and fields.
TEST_F(ImageDecoderProcessTest, DecodesWhatTheEngineWouldDecode) {
  const test::HugeImage hostile = test::HugeTiffs().front();
  const test::HugeImage webp = test::HugeStillWebP();
  const std::string cases[] = {
      kImages + "/gif-magick.gif",
      kImages + "/icon-32bit-icotool.ico",
      kImages + "/jpeg-411-squares-cjpeg.jpg",
      kImages + "/tiff-jpeg-ycbcr-magick.tif",
      Write(hostile.name, hostile.bytes),  // refused before any memory: "tiff_refused"
      Write(webp.name, webp.bytes),
      Write("not-an-image.txt", Bytes(100, 'x')),
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(fs::exists(path));
    std::vector<nlohmann::ordered_json> expected_records;
    // A placeholder, declared out here because the decoded result has to outlive the block that
    // captures the log.
    Result<capture::DecodedImage> expected = capture::DecodedImage{};
    {
      // The capture covers just the decode in this process; its records are copied out before the
      // block ends.
      testing::CapturedLog log;
      expected = capture::DecodeImageFile(path);
      expected_records = log.Records();
    }
    platform::UniqueFd image = OpenRead(path);
    // No raster size is declared here, so each row gets the same budget, whether it ends in a
    // picture or an error.
    const ProgramRun run =
        RunProgram(Arguments(capture::DecoderBudget(capture::DeclaredRasterBytes(std::nullopt))), image.get());
    ASSERT_TRUE(run.exit.exit_code.has_value());
    EXPECT_EQ(*run.exit.exit_code, kExitSent);
    ASSERT_FALSE(run.messages.empty());
    // One message for each expected record plus the final answer. Checking the count first keeps
    // the indexing below within both vectors.
    ASSERT_EQ(run.messages.size(), expected_records.size() + 1);
    for (std::size_t i = 0; i < expected_records.size(); ++i) {
      const capture::DecoderLogRecord& record = run.messages[i].record;
      EXPECT_EQ(run.messages[i].kind, capture::DecoderMessage::Kind::kLog);
      EXPECT_EQ(LogLevelName(record.level), expected_records[i]["level"]);
      EXPECT_EQ(record.component, expected_records[i]["component"]);
      EXPECT_EQ(record.event, expected_records[i]["event"]);
      EXPECT_EQ(WithoutAddresses(record.message), WithoutAddresses(expected_records[i]["message"]));
      // A record logged without fields may lack the key altogether, while a parsed message has an
      // object there, so a missing key is compared as an empty object.
      EXPECT_EQ(record.fields, expected_records[i].value("fields", nlohmann::ordered_json::object()));
    }
    const capture::DecoderMessage& answer = run.messages.back();
    if (expected.failed()) {
      ASSERT_EQ(answer.kind, capture::DecoderMessage::Kind::kError);
      EXPECT_EQ(answer.error.code, expected.error().code);
      EXPECT_EQ(answer.error.message, expected.error().message);
      EXPECT_EQ(answer.error.win32, expected.error().win32);
      EXPECT_FALSE(run.memfd);
      continue;
    }
    ASSERT_EQ(answer.kind, capture::DecoderMessage::Kind::kPicture);
    EXPECT_EQ(answer.width, expected->width);
    EXPECT_EQ(answer.height, expected->height);
    // The texture is mapped with the dimensions from the answer, which were compared with the
    // in-process result just before.
    auto mapped = platform::Texture::MapSealed(run.memfd.get(), platform::TextureFormat::kBgra8, answer.width,
                                               answer.height, "test.map", "No map");
    ASSERT_TRUE(mapped.ok()) << mapped.error().win32;
    const platform::Texture& decoded = *expected->texture;
    ASSERT_EQ((*mapped)->size_bytes(), decoded.size_bytes());
    // Compares the whole buffers, so any bytes between the rows have to match as well as the
    // pixels.
    EXPECT_EQ(Bytes((*mapped)->data(), (*mapped)->data() + (*mapped)->size_bytes()),
              Bytes(decoded.data(), decoded.data() + decoded.size_bytes()));
  }
}

// The program starts only for the engine that started it, with the descriptors it expects; it
// then says nothing and ends with the code of what it refused.
TEST_F(ImageDecoderProcessTest, StartsOnlyForTheEngineThatStartedIt) {
  // Despite the variable's name this is a GIF. It is a readable image, so the rows that pass it
  // must be refused for another reason.
  const std::string png = kImages + "/gif-magick.gif";
  platform::UniqueFd image = OpenRead(png);
  // A pipe end is an open, valid descriptor, so its row can fail only on what kind of descriptor
  // it is.
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  platform::UniqueFd pipe_read(pipe_ends[0]), pipe_write(pipe_ends[1]);
  int stream_ends[2];
  // This socket is connected and of the same family as the usual one; it differs in being a
  // stream, which keeps no message boundaries.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stream_ends), 0);
  platform::UniqueFd stream(stream_ends[0]), stream_peer(stream_ends[1]);
  const std::string ours = std::to_string(::getpid());
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int image;
    int socket;
    int exit_code;
  };
  // The first row is complete and well-formed but names the parent of this test process, so it
  // passes the parsing of arguments and gets its own exit code, kExitOrphaned.
  const Case cases[] = {
      {"another parent", {"--parent", std::to_string(::getppid()), "--budget", "1000000000"}, image.get(), -1,
       kExitOrphaned},
      {"no budget", {"--parent", ours}, image.get(), -1, kExitInvalidArguments},
      {"a budget of 0", {"--parent", ours, "--budget", "0"}, image.get(), -1, kExitInvalidArguments},
      {"an unknown option", {"--parent", ours, "--budget", "1000", "--fast", "1"}, image.get(), -1,
       kExitInvalidArguments},
      {"the image a pipe", Arguments(1'000'000'000), pipe_read.get(), -1, kExitBadDescriptors},
      {"the socket a stream", Arguments(1'000'000'000), image.get(), stream.get(), kExitBadDescriptors},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunProgram(c.arguments, c.image, c.socket);
    EXPECT_TRUE(run.messages.empty());
    ASSERT_TRUE(run.exit.exit_code.has_value());
    EXPECT_EQ(*run.exit.exit_code, c.exit_code);
  }
}

// The budget bounds the decode: legal pictures of several kinds are decoded within the budget the
// maker gives for their size, among them the one that needs the most for its size (16-bit samples
// make FFmpeg's picture two rasters: with two rasters and the allowance, the 8,192 x 8,192 one
// ended without an answer); and nothing is decoded within a sixteenth of one raster: an allocation
// fails, and the decoder says so as it does when memory runs out (a sanitized build too).
TEST_F(ImageDecoderProcessTest, TheBudgetBoundsTheDecode) {
  // Has the ffmpeg command draw one 2048 x 2048 test frame and returns the path of the file. The
  // name's extension selects the file type, "format" adds options such as the pixel layout, and an
  // empty one leaves ffmpeg's default. The path is quoted for the shell.
  const auto encoded = [&](const std::string& name, const std::string& format) {
    const std::string path = (dir_ / name).string();
    const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=2048x2048 -frames:v 1 " +
                                format + " '" + path + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  };
  const std::string png = (dir_ / "4096.png").string();
  ASSERT_TRUE(test::WriteLargePng(png, 4096, 4096));
  const std::string wide = (dir_ / "8192-16bit.png").string();
  ASSERT_TRUE(test::WriteLargePng(wide, 8192, 8192, test::LargePngKind::kRgba16));
  struct Case {
    std::string path;
    // Must match the real width and height of the file, since the budget is computed from it.
    std::uint32_t side;
  };
  const Case cases[] = {
      {png, 4096},
      {wide, 8192},
      {encoded("2048.jpg", "-pix_fmt yuvj420p"), 2048},
      {encoded("2048.bmp", "-pix_fmt bgr24"), 2048},
      {encoded("2048.gif", ""), 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Four bytes per pixel of the decoded BGRA picture: 4096 * 4096 * 4 = 67,108,864. Widening the
    // first factor makes the whole product 64-bit.
    const std::uint64_t raster = std::uint64_t{c.side} * c.side * 4;
    platform::UniqueFd image = OpenRead(c.path);
    const ProgramRun within = RunProgram(Arguments(capture::DecoderBudget(raster)), image.get());
    // Tells how a silent program ended: its exit code, or 128 plus the signal number as shells
    // report it, so a kill by signal 9 prints 137.
    ASSERT_FALSE(within.messages.empty()) << "ended without an answer: exit "
                                          << within.exit.exit_code.value_or(128 + within.exit.signal.value_or(0));
    const capture::DecoderMessage& answer = within.messages.back();
    EXPECT_EQ(answer.kind, capture::DecoderMessage::Kind::kPicture) << answer.error.code << " " << answer.error.win32;
    EXPECT_TRUE(within.memfd);
  }

  const std::uint64_t raster = std::uint64_t{4096} * 4096 * 4;
  platform::UniqueFd image = OpenRead(png);
  // 67,108,864 / 16 = 4,194,304 bytes, for the same file that the first row decodes with its full
  // budget.
  const ProgramRun beyond = RunProgram(Arguments(raster / 16), image.get());
  EXPECT_FALSE(beyond.memfd);
  ASSERT_FALSE(beyond.messages.empty()) << "the process ended without an answer";
  ASSERT_EQ(beyond.messages.back().kind, capture::DecoderMessage::Kind::kError);
  const Error& refused = beyond.messages.back().error;
  // Running out of memory can be reported in two forms: FFmpeg's negated code, which turns into a
  // large number when cast to unsigned, or the plain errno value.
  EXPECT_TRUE(refused.win32 == static_cast<std::uint32_t>(AVERROR(ENOMEM)) || refused.win32 == ENOMEM)
      << refused.code << " " << refused.win32;
  // A refused decode still ends with kExitSent, because that code says that an answer was sent,
  // not that it was a picture.
  EXPECT_EQ(*beyond.exit.exit_code, kExitSent);
}

TEST(DecoderArgumentsTest, Rows) {
  struct Case {
    std::vector<std::string> arguments;
    bool parsed;
    pid_t parent;
    std::uint64_t budget;
  };
  // The options may come in either order, but each is needed exactly once and with a value. The
  // limits are tried from both sides: 2147483647 is the largest parent taken and 2147483648 is
  // refused, and the budget runs up to 2^64 - 1. A parent of 0 is refused too.
  const Case cases[] = {
      {{"p", "--parent", "12", "--budget", "4096"}, true, 12, 4096},
      {{"p", "--budget", "18446744073709551615", "--parent", "2147483647"}, true, 2147483647, UINT64_MAX},
      {{"p", "--parent", "12"}, false, 0, 0},
      {{"p", "--parent", "12", "--budget"}, false, 0, 0},
      {{"p", "--parent", "12", "--parent", "13", "--budget", "1"}, false, 0, 0},
      {{"p", "--parent", "0", "--budget", "1"}, false, 0, 0},
      {{"p", "--parent", "2147483648", "--budget", "1"}, false, 0, 0},
      {{"p", "--parent", "-1", "--budget", "1"}, false, 0, 0},
      {{"p", "--parent", "12", "--budget", "18446744073709551616"}, false, 0, 0},
      {{"p", "--parent", "12", "--budget", "1k"}, false, 0, 0},
      {{"p", "--parent", "12", "--budget", ""}, false, 0, 0},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const std::string& argument : c.arguments) name += argument + " ";
    SCOPED_TRACE(name);
    // Both fields start at 99, and a refusal must leave both so, even when one option was read
    // correctly before the other failed, as with "--parent 12" and no budget.
    DecoderArguments parsed{99, 99};
    EXPECT_EQ(ParseDecoderArguments(c.arguments, parsed), c.parsed);
    EXPECT_EQ(parsed.parent, c.parsed ? c.parent : 99);
    EXPECT_EQ(parsed.budget, c.parsed ? c.budget : 99u);
  }
}

TEST(DecoderArgumentsTest, AddressSpaceOfAStatusText) {
  struct Case {
    const char* text;
    bool parsed;
    std::uint64_t bytes;
  };
  // The text has the form of Linux's /proc status file. In the first row VmPeak is passed over and
  // 24576 kB becomes 24576 * 1024 = 25,165,824 bytes. A line without digits, with another unit, or
  // with a number beyond 64 bits is refused.
  const Case cases[] = {
      {"Name:\tx\nVmPeak:\t  999 kB\nVmSize:\t   24576 kB\nVmLck:\t 0 kB\n", true, 24576ull << 10},
      {"VmSize:\t20 kB\n", true, 20ull << 10},
      {"Name:\tVmSize: 5 kB\n", false, 0},  // not at a line's start
      {"VmSize:\t kB\n", false, 0},
      {"VmSize:\t12 MB\n", false, 0},
      {"VmSize:\t99999999999999999999 kB\n", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // None of the rows yields 7, so finding it afterwards shows that a refusal wrote nothing.
    std::uint64_t bytes = 7;
    EXPECT_EQ(ParseAddressSpaceBytes(c.text, bytes), c.parsed);
    EXPECT_EQ(bytes, c.parsed ? c.bytes : 7u);
  }
}

}  // namespace
}  // namespace quarnelo::image_decoder
