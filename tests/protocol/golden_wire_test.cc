// Golden wire bytes, one row per Request, Response and Event member plus the envelope header.
// The bytes were written from the field-number tables of the protocol, not produced by this
// library, and each row is checked twice: by the generated C++ classes and by protoc --decode
// against control.proto, an independent decoder. A renumbered field cannot hide behind a round
// trip: the same bytes would decode to some other text.

#include <gtest/gtest.h>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "quarnelo/control/v1/control.pb.h"
#include "wire_hex.h"

namespace {

namespace pb = google::protobuf;
namespace v1 = quarnelo::control::v1;
using quarnelo::test::FromHex;
using quarnelo::test::ToHex;

// Pairs a message written as text with the bytes it must have on the wire, so that either side can
// be checked against the other. The first test turns both columns into an Envelope and compares
// them. The second writes the bytes to a temporary file, has protoc decode them and compares the
// printed text. Both compare against the stored strings exactly, so a row has to be in the form
// the tools produce and not merely mean the same. The rows hold pointers to string literals and
// own nothing.
struct GoldenCase {
  // Read in two ways: TextFormat parses it, and protoc's output is compared with it word by word.
  // The second is stricter. `error {}` would parse, but protoc puts the closing brace on its own
  // line, so the row has to say `error { }`. Fields likewise stand in the order protoc prints
  // them, and enum values appear by name.
  const char* text;  // the envelope as protoc prints it, whitespace aside
  // Compared as a string with what ToHex returns, so the spelling counts as well as the value:
  // lower-case pairs with one space between them. A row in upper case or with a doubled space
  // would fail even if it stood for the same bytes.
  const char* hex;   // its serialised bytes
};

// Response rows carry `error { }` as every successful reply does (bytes 0a 00 first).
const GoldenCase kGoldenCases[] = {
    {R"(message_id: "m" correlation_id: "c" protocol { major: 1 minor: 19 } timestamp_unix_ms: 1700000000000 request { ping { nonce: 18446744073709551615 } })",
     "0a 01 6d 12 01 63 1a 04 08 01 10 13 20 80 d0 95 ff bc 31 52 0d 12 0b 08 ff ff ff ff ff ff ff ff ff 01"},
    {R"(request { client_hello { client_instance_id: "c" } })",
     "52 05 0a 03 3a 01 63"},
    {R"(request { ping { client_timestamp_unix_ms: -2 } })",
     "52 0d 12 0b 10 fe ff ff ff ff ff ff ff ff 01"},
    {R"(request { get_version { } })",
     "52 02 1a 00"},
    {R"(request { get_state { } })",
     "52 02 22 00"},
    {R"(request { shutdown { reason_detail: "d" } })",
     "52 05 2a 03 1a 01 64"},
    {R"(request { start_preview { frames_per_second: 60 } })",
     "52 04 32 02 18 3c"},
    {R"(request { stop_preview { preview_session_id: "p" } })",
     "52 05 3a 03 0a 01 70"},
    {R"(request { enumerate_capture_sources { discovery_active: true } })",
     "52 04 42 02 10 01"},
    {R"(request { add_scene_item { transform { preserve_aspect_ratio: true } } })",
     "52 06 4a 04 1a 02 28 01"},
    {R"(request { remove_scene_item { item_id: "i" } })",
     "52 05 52 03 0a 01 69"},
    {R"(request { set_scene_item { locked: false } })",
     "52 04 5a 02 30 00"},
    {R"(request { get_scene { } })",
     "52 02 62 00"},
    {R"(request { enumerate_audio_devices { kind_filter: AUDIO_DEVICE_KIND_MICROPHONE } })",
     "52 04 6a 02 08 02"},
    {R"(request { add_audio_track { device_id: "m" } })",
     "52 05 72 03 12 01 6d"},
    {R"(request { remove_audio_track { track_id: "t" } })",
     "52 05 7a 03 0a 01 74"},
    {R"(request { set_audio_track { monitoring: MONITORING_MODE_UNSPECIFIED } })",
     "52 05 82 01 02 20 00"},
    {R"(request { get_audio_mixer { } })",
     "52 03 8a 01 00"},
    {R"(request { enumerate_encoders { } })",
     "52 03 92 01 00"},
    {R"(request { start_recording { settings { frames_per_second: 30 } } })",
     "52 07 9a 01 04 12 02 48 1e"},
    {R"(request { start_stream { settings { rate_control: RATE_CONTROL_VARIABLE_BITRATE } } })",
     "52 07 a2 01 04 1a 02 20 02"},
    {R"(request { stop_output { output_id: "o" } })",
     "52 06 aa 01 03 0a 01 6f"},
    {R"(request { get_outputs { } })",
     "52 03 b2 01 00"},
    {R"(request { list_scenes { } })",
     "52 03 ba 01 00"},
    {R"(request { create_scene { name: "n" } })",
     "52 06 c2 01 03 0a 01 6e"},
    {R"(request { remove_scene { scene_id: "s" } })",
     "52 06 ca 01 03 0a 01 73"},
    {R"(request { switch_scene { duration_ms: 300 } })",
     "52 06 d2 01 03 18 ac 02"},
    {R"(request { set_canvas_background { rgb: 16711680 } })",
     "52 08 da 01 05 08 80 80 fc 07"},
    {R"(request { set_scene_item_filters { filters { enabled: true } } })",
     "52 07 e2 01 04 12 02 20 01"},
    {R"(request { set_audio_track_filters { filters { kind: AUDIO_FILTER_KIND_GAIN } } })",
     "52 07 ea 01 04 12 02 10 07"},
    {R"(request { get_remote_control { reveal_password: true } })",
     "52 05 f2 01 02 08 01"},
    {R"(request { set_remote_control { regenerate_password: true } })",
     "52 05 fa 01 02 20 01"},
    {R"(request { set_studio_mode { enabled: true } })",
     "52 05 82 02 02 08 01"},
    {R"(request { set_preview_scene { scene_id: "s" } })",
     "52 06 8a 02 03 0a 01 73"},
    {R"(request { transition { duration_ms: 500 } })",
     "52 06 92 02 03 10 f4 03"},
    {R"(request { start_replay_buffer { settings { encoder_id: "e" } } })",
     "52 08 9a 02 05 12 03 12 01 65"},
    {R"(request { save_replay { output_id: "o" } })",
     "52 06 a2 02 03 0a 01 6f"},
    {R"(request { set_scene_group { member_item_ids: "a" member_item_ids: "b" } })",
     "52 09 aa 02 06 12 01 61 12 01 62"},
    {R"(request { set_scene_transition { stinger_transition_point_ms: 1000 } })",
     "52 06 b2 02 03 20 e8 07"},
    {R"(request { set_recording_tracks { track_ids: "t" } })",
     "52 06 ba 02 03 0a 01 74"},
    {R"(request { create_scene_collection { name: "n" } })",
     "52 06 c2 02 03 0a 01 6e"},
    {R"(request { rename_scene_collection { name: "n" } })",
     "52 06 ca 02 03 12 01 6e"},
    {R"(request { duplicate_scene_collection { name: "n" } })",
     "52 06 d2 02 03 12 01 6e"},
    {R"(request { remove_scene_collection { collection_id: "c" } })",
     "52 06 da 02 03 0a 01 63"},
    {R"(request { switch_scene_collection { collection_id: "c" } })",
     "52 06 e2 02 03 0a 01 63"},
    {R"(request { export_scene_collection { collection_id: "c" } })",
     "52 06 ea 02 03 0a 01 63"},
    {R"(request { import_scene_collection { document: "{}" } })",
     "52 07 f2 02 04 0a 02 7b 7d"},
    {R"(request { measure_upload { stream_key: "k" } })",
     "52 06 fa 02 03 12 01 6b"},
    {R"(request { get_virtual_camera { } })",
     "52 03 82 03 00"},
    {R"(request { start_virtual_camera { } })",
     "52 03 8a 03 00"},
    {R"(request { stop_virtual_camera { } })",
     "52 03 92 03 00"},
    {R"(request { get_safe_indicator { } })",
     "52 03 9a 03 00"},
    {R"(request { set_safe_indicator { enabled: true } })",
     "52 05 a2 03 02 08 01"},
    {R"(response { error { code: ERROR_CODE_UNAUTHENTICATED } server_hello { error { code: ERROR_CODE_UNAUTHENTICATED } } })",
     "5a 0a 0a 02 08 02 12 04 3a 02 08 02"},
    {R"(response { error { } ping { engine_timestamp_unix_ms: 1700000000000 } })",
     "5a 0b 0a 00 1a 07 18 80 d0 95 ff bc 31"},
    {R"(response { error { } get_version { target_architecture: "x" } })",
     "5a 07 0a 00 22 03 2a 01 78"},
    {R"(response { error { } get_state { state { last_error: "e" } } })",
     "5a 09 0a 00 2a 05 0a 03 52 01 65"},
    {R"(response { error { } shutdown { accepted: true } })",
     "5a 06 0a 00 32 02 08 01"},
    {R"(response { error { } start_preview { studio_shared_texture_name: "s" } })",
     "5a 07 0a 00 3a 03 4a 01 73"},
    {R"(response { error { } stop_preview { stopped: true } })",
     "5a 06 0a 00 42 02 08 01"},
    {R"(response { error { } enumerate_capture_sources { sources { capture_formats { full_source_id: "f" } } } })",
     "5a 0b 0a 00 4a 07 0a 05 42 03 42 01 66"},
    {R"(response { error { } add_scene_item { scene { scene_revision: 4 } } })",
     "5a 08 0a 00 52 04 12 02 20 04"},
    {R"(response { error { } remove_scene_item { scene { items { group_member_ids: "g" } } } })",
     "5a 0c 0a 00 5a 08 12 06 0a 04 8a 01 01 67"},
    {R"(response { error { } set_scene_item { scene { canvas_height: 1080 } } })",
     "5a 09 0a 00 62 05 0a 03 18 b8 08"},
    {R"(response { error { } get_scene { scene { items { is_group: true } } } })",
     "5a 0b 0a 00 6a 07 0a 05 0a 03 80 01 01"},
    {R"(response { error { } enumerate_audio_devices { devices { detail: "d" } } })",
     "5a 09 0a 00 72 05 0a 03 42 01 64"},
    {R"(response { error { } add_audio_track { mixer { recording_track_ids: "t" } } })",
     "5a 09 0a 00 7a 05 12 03 2a 01 74"},
    {R"(response { error { } remove_audio_track { mixer { tracks { monitoring: MONITORING_MODE_MONITOR_AND_OUTPUT } } } })",
     "5a 0b 0a 00 82 01 06 12 04 0a 02 68 03"},
    {R"(response { error { } set_audio_track { mixer { mixer_revision: 9 } } })",
     "5a 09 0a 00 8a 01 04 0a 02 20 09"},
    {R"(response { error { } get_audio_mixer { mixer { tracks { gain_db: -6 } } } })",
     "5a 0e 0a 00 92 01 09 0a 07 0a 05 2d 00 00 c0 c0"},
    {R"(response { error { } enumerate_encoders { encoders { accepts_gpu_frames: true } audio_encoder_available: true } })",
     "5a 0b 0a 00 9a 01 06 0a 02 28 01 10 01"},
    {R"(response { error { } start_recording { output { destination: "r.mp4" } } })",
     "5a 0e 0a 00 a2 01 09 0a 07 42 05 72 2e 6d 70 34"},
    {R"(response { error { } start_stream { output { stats { reconnects: 1 } } } })",
     "5a 0b 0a 00 aa 01 06 0a 04 3a 02 40 01"},
    {R"(response { error { } stop_output { stopped: true } })",
     "5a 07 0a 00 b2 01 02 08 01"},
    {R"(response { error { } get_outputs { outputs { state: OUTPUT_STATE_FAILED } } })",
     "5a 09 0a 00 ba 01 04 0a 02 20 06"},
    {R"(response { error { } list_scenes { active_collection_id: "c" } })",
     "5a 08 0a 00 c2 01 03 3a 01 63"},
    {R"(response { error { } create_scene { scene { is_preview: true } } })",
     "5a 09 0a 00 ca 01 04 0a 02 28 01"},
    {R"(response { error { } remove_scene { removed: true } })",
     "5a 07 0a 00 d2 01 02 08 01"},
    {R"(response { error { } switch_scene { active_scene_id: "s" } })",
     "5a 08 0a 00 da 01 03 0a 01 73"},
    {R"(response { error { } set_canvas_background { rgb: 1193046 } })",
     "5a 09 0a 00 e2 01 04 08 d6 e8 48"},
    {R"(response { error { } set_scene_item_filters { scene { } } })",
     "5a 07 0a 00 ea 01 02 0a 00"},
    {R"(response { error { } set_audio_track_filters { mixer { channels: 2 } } })",
     "5a 09 0a 00 f2 01 04 0a 02 18 02"},
    {R"(response { error { } get_remote_control { settings { last_error: "e" } } })",
     "5a 0a 0a 00 fa 01 05 0a 03 3a 01 65"},
    {R"(response { error { } set_remote_control { settings { port: 4455 } } })",
     "5a 0a 0a 00 82 02 05 0a 03 10 e7 22"},
    {R"(response { error { } set_studio_mode { preview_scene_id: "p" } })",
     "5a 08 0a 00 8a 02 03 12 01 70"},
    {R"(response { error { } set_preview_scene { preview_scene_id: "p" } })",
     "5a 08 0a 00 92 02 03 0a 01 70"},
    {R"(response { error { } transition { preview_scene_id: "p" } })",
     "5a 08 0a 00 9a 02 03 12 01 70"},
    {R"(response { error { } start_replay_buffer { output { kind: OUTPUT_KIND_REPLAY_BUFFER } } })",
     "5a 09 0a 00 a2 02 04 0a 02 10 03"},
    {R"(response { error { } save_replay { file_name: "f" } })",
     "5a 08 0a 00 aa 02 03 0a 01 66"},
    {R"(response { error { } set_scene_group { group_item_id: "g" } })",
     "5a 08 0a 00 b2 02 03 12 01 67"},
    {R"(response { error { } set_scene_transition { settings { stinger_duration_ms: 2000 } } })",
     "5a 0a 0a 00 ba 02 05 0a 03 38 d0 0f"},
    {R"(response { error { } set_recording_tracks { mixer { sample_rate: 48000 } } })",
     "5a 0b 0a 00 c2 02 06 0a 04 10 80 f7 02"},
    {R"(response { error { } create_scene_collection { collection { scene_count: 1 } } })",
     "5a 09 0a 00 ca 02 04 0a 02 20 01"},
    {R"(response { error { } rename_scene_collection { collection { name: "n" } } })",
     "5a 0a 0a 00 d2 02 05 0a 03 12 01 6e"},
    {R"(response { error { } duplicate_scene_collection { collection { is_active: true } } })",
     "5a 09 0a 00 da 02 04 0a 02 18 01"},
    {R"(response { error { } remove_scene_collection { removed: true } })",
     "5a 07 0a 00 e2 02 02 08 01"},
    {R"(response { error { } switch_scene_collection { active_collection_id: "c" } })",
     "5a 08 0a 00 ea 02 03 0a 01 63"},
    {R"(response { error { } export_scene_collection { document: "{}" } })",
     "5a 09 0a 00 f2 02 04 0a 02 7b 7d"},
    {R"(response { error { } import_scene_collection { collection { collection_id: "c" } } })",
     "5a 0a 0a 00 fa 02 05 0a 03 0a 01 63"},
    {R"(response { error { } measure_upload { bytes_sent: 1000 } })",
     "5a 08 0a 00 82 03 03 18 e8 07"},
    {R"(response { error { } get_virtual_camera { state { display_name: "v" } } })",
     "5a 0a 0a 00 8a 03 05 0a 03 42 01 76"},
    {R"(response { error { } start_virtual_camera { state { running: true } } })",
     "5a 09 0a 00 92 03 04 0a 02 18 01"},
    {R"(response { error { } stop_virtual_camera { state { } } })",
     "5a 07 0a 00 9a 03 02 0a 00"},
    {R"(response { error { } get_safe_indicator { state { last_error: "e" } } })",
     "5a 0a 0a 00 a2 03 05 0a 03 3a 01 65"},
    {R"(response { error { } set_safe_indicator { state { affinity_protected: true } } })",
     "5a 09 0a 00 aa 03 04 0a 02 30 01"},
    {R"(event { engine_started { event_sequence: 1 } })",
     "62 04 0a 02 10 01"},
    {R"(event { heartbeat { timestamp_unix_ms: 1700000000000 } })",
     "62 09 12 07 30 80 d0 95 ff bc 31"},
    {R"(event { engine_stopping { event_sequence: 2 } })",
     "62 04 1a 02 18 02"},
    {R"(event { engine_error { event_sequence: 3 } })",
     "62 04 22 02 20 03"},
    {R"(event { preview_metrics { timestamp_unix_ms: 5 } })",
     "62 04 2a 02 40 05"},
    {R"(event { scene_changed { timestamp_unix_ms: 6 } })",
     "62 04 32 02 18 06"},
    {R"(event { audio_levels { tracks { clipped: true } timestamp_unix_ms: 7 } })",
     "62 08 3a 06 0a 02 20 01 30 07"},
    {R"(event { audio_mixer_changed { timestamp_unix_ms: 8 } })",
     "62 04 42 02 18 08"},
    {R"(event { outputs_changed { timestamp_unix_ms: 9 } })",
     "62 04 4a 02 18 09"},
    {R"(event { output_stats { timestamp_unix_ms: 10 } })",
     "62 04 52 02 20 0a"},
    {R"(event { scenes_changed { active_collection_id: "c" } })",
     "62 05 5a 03 4a 01 63"},
    {R"(event { virtual_camera_changed { timestamp_unix_ms: 12 } })",
     "62 04 62 02 18 0c"},
    {R"(event { safe_indicator_changed { timestamp_unix_ms: 13 } })",
     "62 04 6a 02 18 0d"},
};

// Collapses every run of whitespace to one space, so protoc's indented output compares with
// the one-line texts of the table.
std::string Squeeze(const std::string& text) {
  // Extraction with >> skips spaces, newlines and indentation alike, before and after each word.
  // For example, "request {\n  get_version {\n  }\n}\n" becomes "request { get_version { } }".
  std::istringstream in(text);
  std::string word;
  // Gets a separating space only once it holds a word, so the result has no leading or trailing
  // space, and text that is empty or all whitespace gives an empty string. No space is ever put
  // inside a word: "{}" stays one word and differs from "{ }".
  std::string squeezed;
  while (in >> word) squeezed += (squeezed.empty() ? "" : " ") + word;
  return squeezed;
}

// The default values describe a run that never happened, so the early return and a failed popen
// need not fill anything in.
struct DecodeResult {
  // Real exit codes lie between 0 and 255, so -1 cannot be mistaken for one. It also stands for a
  // shell that ended without a normal exit.
  int exit_status = -1;
  // Standard output and standard error together, because the command redirects the second into the
  // first. After a failure it therefore holds the diagnostics that the test prints.
  std::string text;
};

// Runs protoc --decode on `bytes` with the schema source. Success leaves protoc's exit status 0
// and its text output; a failure to start protoc leaves exit_status -1.
DecodeResult DecodeWithProtoc(const std::string& bytes) {
  // A writable array and not a pointer to a literal, because mkstemp overwrites the six X
  // characters with the name it chose. From then on the array holds the real path, which the
  // command and unlink both use.
  char path[] = "/tmp/quarnelo-golden-XXXXXX";
  // Creates the file as well as naming it, so tests running side by side cannot pick the same
  // path.
  const int fd = mkstemp(path);
  // Nothing has been created at this point, so there is nothing to remove. The caller sees exit
  // status -1 and an empty text.
  if (fd < 0) return {};
  // Only the name is needed from here on: the stream below and the shell each open the file by
  // path.
  close(fd);
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before protoc is started. A named stream still open at popen could leave the bytes in
  // its buffer and give protoc an empty input. Inserting a std::string writes its full size, so
  // zero bytes inside the message are kept.
  std::ofstream(path, std::ios::binary) << bytes;

  // Opens the quote around the protoc path; the piece after that path closes it. The schema root
  // is quoted in the same way, so both paths may contain spaces but not a single quote.
  std::string command = "'";
  // The finished command has the form '<protoc>' --decode=<type> -I '<root>' <schema file> <
  // <temporary file> 2>&1. The cast on `path` is needed because a braced list must deduce one
  // element type: the literals decay to const char*, while the array would decay to char*.
  for (const char* piece : {QUARNELO_PROTOC_PATH, "' --decode=quarnelo.control.v1.Envelope -I '",
                            QUARNELO_SCHEMA_ROOT, "' quarnelo/control/v1/control.proto < ",
                            static_cast<const char*>(path), " 2>&1"}) {
    command += piece;
  }
  DecodeResult result;
  // Null means that the shell itself could not be started. A shell that runs but does not find
  // protoc still yields a stream, and its exit code 127 then arrives through pclose.
  if (FILE* pipe = popen(command.c_str(), "r")) {
    // Output longer than the buffer is collected over several reads. Each append passes the count
    // because fread adds no terminating NUL.
    char buffer[4096];
    size_t count = 0;
    while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.text.append(buffer, count);
    // Comes after the read loop has reached the end of the output, since closing the pipe earlier
    // could cut protoc off while it is still writing. pclose waits for the shell to finish and
    // returns a wait status, not an exit code.
    const int status = pclose(pipe);
    // Unpacks the wait status. On Linux an exit code of 1 arrives as 256 and becomes 1 here. A
    // shell killed by a signal has no exit code and gives -1, as does a failing pclose.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Has to wait until pclose has returned, because the shell opens the file by name at a time of
  // its own. It also runs when popen failed, so no path that created the file leaves it behind.
  unlink(path);
  return result;
}

// Compares the total only, 1 + 52 + 52 + 13 = 118 rows. The numbers are written by hand and not
// read from the schema, so a new request with its reply needs two more rows and both 52s raised to
// 53.
TEST(GoldenWireBytes, OneRowPerMember) {
  // 52 request, 52 response and 13 event members, plus the envelope header row.
  EXPECT_EQ(std::size(kGoldenCases), 1u + 52u + 52u + 13u);
}

// Approaches each row from both ends: bytes to message to bytes, then text to message to bytes,
// and finally one message against the other.
TEST(GoldenWireBytes, GeneratedClassesAgreeWithTheTable) {
  for (const GoldenCase& row : kGoldenCases) {
    SCOPED_TRACE(row.text);
    const std::string bytes = FromHex(row.hex);

    v1::Envelope parsed;
    // An ASSERT, because the comparisons below mean nothing without a parsed message. It ends the
    // whole test, so later rows are not visited, whereas a failing EXPECT lets the loop go on.
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    // Not enough by itself: the parser keeps fields it does not know and writes them out again, so
    // a number missing from the schema would still come back unchanged. The checks from the text
    // side close that gap.
    EXPECT_EQ(ToHex(parsed.SerializeAsString()), row.hex);

    v1::Envelope from_text;
    // Fails on a field or enum name the generated classes do not have, so a rename in the schema
    // shows up here even though the wire bytes would stay the same.
    ASSERT_TRUE(pb::TextFormat::ParseFromString(row.text, &from_text));
    // Ties names to numbers. This message never saw the row's bytes, so if a field were
    // renumbered, its name would serialise under another tag and the strings would differ.
    EXPECT_EQ(ToHex(from_text.SerializeAsString()), row.hex);
    // Compares field by field, unknown fields included, so a value that one side holds under its
    // name and the other only as an unknown number counts as a difference.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(parsed, from_text));
  }
}

// Starts one protoc process per row and does not use the generated classes at all. protoc prints a
// field missing from the schema by its number instead of a name, so such a row fails the text
// comparison even though decoding succeeds.
TEST(GoldenWireBytes, ProtocDecodesTheTableAgainstTheSchema) {
  for (const GoldenCase& row : kGoldenCases) {
    SCOPED_TRACE(row.text);
    const DecodeResult decoded = DecodeWithProtoc(FromHex(row.hex));
    // Stops at the first row that cannot be decoded. A missing protoc or schema would fail all the
    // rows in the same way, and the message shows what the command printed.
    ASSERT_EQ(decoded.exit_status, 0) << decoded.text;
    // The table's text is squeezed too, so a row may be spaced freely between words. Since
    // standard error is part of the decoded text, a warning from protoc would also make this fail,
    // even with exit status 0.
    EXPECT_EQ(Squeeze(decoded.text), Squeeze(row.text));
  }
}

}  // namespace
