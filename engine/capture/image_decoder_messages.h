// What the image decoder process (image_decoder/, `quarnelo-image-decoder`) tells the engine: one
// message per packet of its socket (platform/packet_socket.h), a JSON object of one member:
//   {"log":{"level":3,"component":"capture.image","event":"libtiff","message":"...","fields":{...}}}
//       a record of its log (libtiff's and FFmpeg's messages), for the engine's log;
//   {"picture":{"width":W,"height":H}} with the sealed memfd of the picture attached
//       (platform::Texture::SealShared: premultiplied BGRA, W x H);
//   {"error":{"code":"capture.image_frame","message":"...","win32":N}}
//       the decode failed, with the decoder's error as it returned it.
// The process sends any number of records, then one picture or one error, then ends.
//
// The process reads hostile files, so the engine takes nothing it says on trust: a message is at
// most kDecoderMessageMaxBytes, and ParseDecoderMessage accepts only the shapes above, with
// bounded, valid UTF-8 text, a flat object of fields, a picture size within kImageMaxSide, and an
// error code that the decoder itself returns.
//
// Thread-safety: no state; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/logger.h"

namespace quarnelo::capture {

inline constexpr std::size_t kDecoderMessageMaxBytes = 16384;
// Longest texts a message may carry; the process shortens longer ones before it sends them.
inline constexpr std::size_t kDecoderTextMaxBytes = 2048;
inline constexpr std::size_t kDecoderNameMaxBytes = 64;
inline constexpr std::size_t kDecoderFieldsMax = 16;

struct DecoderLogRecord {
  LogLevel level = LogLevel::kInfo;
  std::string component;
  std::string event;
  std::string message;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
};

struct DecoderMessage {
  enum class Kind { kLog, kPicture, kError };
  Kind kind = Kind::kLog;
  DecoderLogRecord record;                       // kLog
  std::uint32_t width = 0, height = 0;           // kPicture
  Error error;                                   // kError
};

// The message bytes of each kind; texts longer than kDecoderTextMaxBytes are cut, and bytes that
// are not UTF-8 replaced, so what is sent always parses.
[[nodiscard]] std::string EncodeDecoderLog(LogLevel level, std::string_view component, std::string_view event,
                                           std::string_view message, const nlohmann::ordered_json& fields);
[[nodiscard]] std::string EncodeDecoderPicture(std::uint32_t width, std::uint32_t height);
[[nodiscard]] std::string EncodeDecoderError(const Error& error);

// Reads one message. Success: one of the shapes above. Failure: "capture.decoder_message"
// "The image decoder sent a message that could not be read" (EPROTO) for anything else; nothing
// of it is kept.
[[nodiscard]] Result<DecoderMessage> ParseDecoderMessage(std::string_view bytes);

}  // namespace quarnelo::capture
