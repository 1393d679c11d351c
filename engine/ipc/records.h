// Plain records and enumerations exchanged across the seven controller interfaces (scene, audio,
// output, preview, virtual camera, safe indicator, remote control). The engine's adapters fill
// them from the engine's own types; the request handlers and the event builders turn them into
// control messages (ipc/conversions.h). The control messages of the same short names are
// different types.
//
// Thread-safety: plain values with no behaviour and no shared state; copy or move them freely and
// hand them between threads by value.
//
// Every enumeration is a 32-bit integer that carries whatever number it was given: a record never
// checks or maps its enumerations, only the conversions do. Strings are UTF-8 text owned by the
// record; vectors own their elements in the order given. Default construction gives zero, false
// and empty unless a record says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quarnelo::ipc {

// ---------------------------------------------------------------------------------------------
// Scene controller.

// The interface's own numbering of capture kinds; the schema numbers them differently and the
// engine a third way. kNone in a filter means every kind.
enum class CaptureSourceKind : std::int32_t {
  kNone = 0,
  kTestPattern = 1,
  kMonitor = 2,
  kWindow = 3,
  kGame = 4,
  kCamera = 5,
  kCaptureCard = 6,
  kNdi = 7,
  kColour = 8,
  kImage = 9,
  kText = 10,
  kMedia = 11,
  kBrowser = 12,
};

// Numbered from 0 on the interface; the schema starts at 1 and keeps 0 for "unspecified".
enum class SceneItemShape : std::int32_t {
  kRectangle = 0,
  kRounded = 1,
  kCircle = 2,
  kDiamond = 3,
};

// Same numbers as the schema.
enum class CaptureColourRange : std::int32_t {
  kUnknown = 0,
  kFull = 1,
  kLimited = 2,
};

// Same numbers as the schema.
enum class SceneTransition : std::int32_t {
  kNone = 0,
  kCut = 1,
  kFade = 2,
  kStinger = 3,
};

// Placement of an item on the canvas, in canvas pixels.
struct SceneItemTransform {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool preserve_aspect_ratio = false;
};

// One entry of a filter list, shared by scene items (kind: a video filter kind of the schema)
// and audio tracks (kind: an audio filter kind of the schema). The kind is carried unchanged.
struct FilterSpec {
  std::string filter_id;  // empty asks the scene or mixer to assign an identifier
  std::int32_t kind = 0;
  std::string params;     // parameter text: key=value pairs joined by ampersands
  bool enabled = true;
};

// One item of a scene as the controller reports it.
struct SceneItem {
  std::string item_id;
  CaptureSourceKind kind = CaptureSourceKind::kNone;
  std::string source_id;  // capture kind text and identifier joined by a colon
  std::string display_name;
  SceneItemTransform transform{0, 0, 0, 0, true};
  bool visible = true;
  std::uint32_t z_order = 0;
  bool capturing = false;   // the source is delivering frames
  std::string last_error;   // the source's last failure text, empty when none
  std::uint32_t source_width = 0;
  std::uint32_t source_height = 0;
  std::uint64_t frames_captured = 0;
  SceneItemShape shape = SceneItemShape::kRectangle;
  std::vector<FilterSpec> filters;  // in application order
  bool locked = false;
  bool is_group = false;
  std::vector<std::string> group_member_ids;  // empty for an ordinary item
};

// Snapshot of the edited scene.
struct SceneState {
  std::vector<SceneItem> items;  // each group item followed by its members
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
  std::uint64_t scene_revision = 0;  // grows with every change of the items or their capture status
};

// A partial change of one item: each value counts only when its flag is set, so a default value
// changes nothing.
struct SceneItemUpdate {
  bool has_transform = false;
  SceneItemTransform transform{0, 0, 0, 0, true};
  bool has_visible = false;
  bool visible = true;
  bool has_z_order = false;
  std::uint32_t z_order = 0;
  bool has_shape = false;
  SceneItemShape shape = SceneItemShape::kRectangle;
  bool has_locked = false;
  bool locked = false;
};

// One capture format a camera or capture card offers.
struct CaptureDeviceFormat {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_per_second_numerator = 0;
  std::uint32_t frames_per_second_denominator = 1;
  std::string raw_format;  // the device's pixel format name
  CaptureColourRange reported_colour_range = CaptureColourRange::kUnknown;
  std::string limited_source_id;  // opens this format as limited range
  std::string full_source_id;     // opens this format as full range
};

// One entry of the capture catalog.
struct CaptureSourceDescriptor {
  CaptureSourceKind kind = CaptureSourceKind::kNone;
  std::string source_id;
  std::string display_name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool available = false;
  std::string detail;            // a line of extra description
  std::string camera_source_id;  // a capture card's identifier as a camera; empty otherwise
  std::vector<CaptureDeviceFormat> capture_formats;
};

// One scene of the live collection.
struct SceneDescriptor {
  std::string scene_id;
  std::string name;
  bool is_active = false;   // the program scene
  bool is_preview = false;  // the preview scene in studio mode
  std::uint32_t item_count = 0;
};

// The transition configuration. The stinger fields after the transition point are reported by
// the controller and ignored when settings are set.
struct SceneTransitionSettings {
  SceneTransition kind = SceneTransition::kFade;
  std::uint32_t duration_ms = 300;  // fade length
  std::string stinger_path;
  std::uint32_t stinger_transition_point_ms = 500;  // cut point, from the clip's start
  bool stinger_ready = false;                       // the clip is preloaded
  std::string stinger_error;                        // why the clip could not be prepared
  std::uint32_t stinger_duration_ms = 0;            // length of the preloaded clip
};

struct SceneCollectionDescriptor {
  std::string collection_id;
  std::string name;
  bool is_active = false;  // the collection whose scenes are live
  std::uint32_t scene_count = 0;
};

// ---------------------------------------------------------------------------------------------
// Audio controller.

// Same numbers as the schema. kNone as a device-list filter means every kind.
enum class AudioDeviceKind : std::int32_t {
  kNone = 0,
  kSystemOutput = 1,  // a render endpoint, captured by loopback
  kMicrophone = 2,    // a capture endpoint
  kSceneSource = 3,   // a capture source of a scene that carries sound
};

// Numbered from 0 on the interface; the schema starts at 1 and keeps 0 for "unspecified".
enum class MonitoringMode : std::int32_t {
  kOff = 0,
  kMonitorOnly = 1,
  kMonitorAndOutput = 2,
};

// One entry of the device list.
struct AudioDeviceDescriptor {
  AudioDeviceKind kind = AudioDeviceKind::kNone;
  std::string device_id;  // the value AudioController::AddAudioTrack takes
  std::string display_name;
  bool is_default = false;
  std::uint32_t channels = 0;     // 0 when unknown
  std::uint32_t sample_rate = 0;  // Hz; 0 when unknown
  bool available = false;
  std::string detail;  // the device interface behind the endpoint; empty when unknown
};

// One mixer track.
struct AudioTrack {
  std::string track_id;
  AudioDeviceKind kind = AudioDeviceKind::kNone;
  std::string device_id;
  std::string display_name;
  float gain_db = 0.0F;  // within -120 to +24
  bool muted = false;
  bool capturing = false;
  std::string last_error;  // the last capture failure; empty when none
  std::uint32_t device_channels = 0;
  std::uint32_t device_sample_rate = 0;
  std::uint64_t frames_captured = 0;
  std::vector<FilterSpec> filters;  // in processing order
  MonitoringMode monitoring = MonitoringMode::kOff;
};

// The whole mixer.
struct AudioMixerState {
  std::vector<AudioTrack> tracks;                // in the order they were added
  std::vector<std::string> recording_track_ids;  // in mixer order
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  std::uint64_t revision = 0;  // grows with every configuration or capture-status change
};

// The argument of AudioController::SetAudioTrack; all zero changes nothing.
struct AudioTrackUpdate {
  std::uint8_t has_gain = 0;
  float gain_db = 0.0F;
  std::uint8_t has_muted = 0;
  std::uint8_t muted = 0;
  std::uint8_t has_monitoring = 0;
  MonitoringMode monitoring = MonitoringMode::kOff;
};

// ---------------------------------------------------------------------------------------------
// Output controller. Kinds, states, codecs and rate controls carry the schema's numbering, never
// the engine's own.

struct VideoEncoderDescriptor {
  std::uint32_t codec = 0;  // 1 H.264, 2 HEVC
  std::string encoder_id;
  std::string display_name;
  bool hardware = false;
  bool accepts_gpu_frames = false;
};

// What a client asks of an encoder. All zero means "engine defaults": they are applied behind
// the interface, never in this record.
struct EncoderSettings {
  std::uint32_t codec = 0;  // 0 unspecified, 1 H.264, 2 HEVC
  std::string encoder_id;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t rate_control = 0;  // 0 unspecified, 1 constant, 2 variable
  std::uint32_t keyframe_interval_seconds = 0;
  std::uint32_t audio_bitrate_kbps = 0;
  std::uint32_t output_width = 0;
  std::uint32_t output_height = 0;
  std::uint32_t frames_per_second = 0;
};

struct OutputStats {
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes_written = 0;
  std::uint64_t frames_encoded = 0;
  std::uint64_t frames_dropped = 0;
  std::uint32_t video_bitrate_kbps = 0;
  std::uint32_t audio_bitrate_kbps = 0;
  std::uint32_t encoder_queue = 0;
  std::uint32_t reconnects = 0;
};

// One output as the control channel shows it.
struct OutputInfo {
  std::string output_id;
  std::uint32_t kind = 0;  // 1 recording, 2 RTMP stream, 3 replay buffer
  std::string display_name;
  std::uint32_t state = 0;  // 1 starting, 2 active, 3 reconnecting, 4 stopping, 5 stopped, 6 failed
  std::string last_error;
  EncoderSettings settings;  // in force, after the engine's defaults
  OutputStats stats;
  std::string destination;  // recording path, stream server URL as sent, empty for replay
};

struct UploadMeasurement {
  std::uint32_t upload_kbps = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t bytes_sent = 0;
};

// ---------------------------------------------------------------------------------------------
// Preview controller.

// A started preview session. Names, sizes and keys come from the renderer unchanged.
struct PreviewSessionInfo {
  std::string preview_session_id;
  std::string shared_texture_name;         // program canvas texture
  std::string studio_shared_texture_name;  // studio preview canvas texture
  std::uint32_t width = 0;                 // after the renderer's defaults
  std::uint32_t height = 0;
  std::uint32_t frames_per_second = 0;
  std::uint64_t producer_mutex_key = 0;  // the engine acquires with this key to write
  std::uint64_t consumer_mutex_key = 1;  // the shell acquires with this key to read
};

// ---------------------------------------------------------------------------------------------
// Virtual camera, safe indicator and remote control.

struct VirtualCameraState {
  bool supported = false;          // the operating system offers virtual cameras
  bool source_registered = false;  // the camera media source is registered
  bool running = false;
  std::string last_error;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frames_per_second = 0;
  std::string display_name;  // the name camera applications see
};

struct SafeIndicatorState {
  bool supported = false;  // the indicator window exists and is kept out of screen capture
  bool enabled = false;    // the user wants the indicator shown
  bool streaming = false;
  bool recording = false;
  bool camera_active = false;
  bool affinity_protected = false;  // exclusion from screen capture was confirmed
  std::string last_error;
};

// Default construction: port 4455 (the server's default), everything else false, zero or empty.
struct RemoteControlSettings {
  bool enabled = false;
  std::uint32_t port = 4455;  // TCP port
  bool allow_remote_hosts = false;  // every interface instead of the loopback address only
  std::string password;             // empty unless the caller asked to see it
  bool running = false;
  std::uint32_t connected_clients = 0;
  std::string last_error;  // why the last apply failed; empty after a successful one
};

}  // namespace quarnelo::ipc
