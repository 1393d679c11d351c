// Cryptographic and encoding helpers: user-scoped protection of secrets at rest, random bytes,
// version-4 UUID text, wiping of secrets, SHA-1 and SHA-256, lower-case hex, standard base64 and
// a comparison of secrets whose time depends only on the length.
//
// Thread-safety: free functions; callable from any thread. The only shared state is the base64
// reverse table, built once (thread-safely) on first use. Digest contexts are made per call.
//
// Protection ("DPAPI" in the names, which the rest of the engine and its peers know): the blob is
// bound to the user through a 32-byte key in "user-protection.key" inside
// $XDG_CONFIG_HOME/ZorviQuarnelo/ (or $HOME/.config/ZorviQuarnelo/ when XDG_CONFIG_HOME is unset
// or not absolute), folder 0700, file 0600. The key is created on the first protect. The key
// folder, with every folder on the way to it, must be one only this user can change
// (platform/folder_rule.h), and the key is read only when it is this user's regular file (never
// through a link, never from a FIFO). Blob layout:
//   "QPB1" | description length (u16 little-endian) | description | nonce (12) |
//   ciphertext (plaintext length) | tag (16)
// AES-256-GCM; the additional authenticated data is every byte before the nonce followed by the
// entropy bytes (none when empty). The shell, test harnesses and scripts produce and read this
// exact format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quarnelo {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// Views the bytes of a text (no terminator).
[[nodiscard]] inline ByteSpan AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Protects `plaintext` for the current user. `description` is stored in the clear in the blob
// (at most 65,535 bytes); an empty `entropy` means none. Success: the blob. Failure:
// "crypto.dpapi.protect" ("Could not protect data with the user protection key") with errno (or
// the OpenSSL error) in win32; for a problem of the key folder or file the message goes on with
// ": <why>", naming the folder or file (EPERM for a key folder others can change, with the fix,
// ELOOP for a link at the key's name, EPERM for anything else that is not this user's regular
// file, EACCES, EINVAL as for DpapiUnprotect); no key file is left half-written and an existing
// one is never replaced.
[[nodiscard]] Result<Bytes> DpapiProtect(ByteSpan plaintext, std::string_view description,
                                         ByteSpan entropy = {});

// Reverses DpapiProtect with the same entropy. Success: the plaintext (the caller owns and wipes
// it). Failure: "crypto.dpapi.unprotect" ("Could not unprotect data; it may belong to another
// user") when the blob is malformed, altered or made with another key or entropy (errno EBADMSG);
// the same with ": <why>" naming the folder or file when the key folder is missing (ENOENT) or
// others can change it (EPERM), or the key file is missing (ENOENT), a link (ELOOP), not this
// user's regular file (EPERM), readable by group or others (EACCES) or the wrong size (EINVAL).
// No plaintext is returned on failure and the scratch copy is wiped.
[[nodiscard]] Result<Bytes> DpapiUnprotect(ByteSpan blob, ByteSpan entropy = {});

// n bytes from the system generator (getrandom). n == 0 returns an empty vector without a
// system call. Failure: "crypto.random" ("Could not generate random bytes"); nothing returned.
[[nodiscard]] Result<Bytes> RandomBytes(std::size_t n);

// Version-4 UUID text: 36 lower-case characters with hyphens, no braces. Failure: RandomBytes'
// error unchanged.
[[nodiscard]] Result<std::string> NewUuid();
// The version-4 UUID text of 16 random bytes (the version and variant bits are set here).
[[nodiscard]] std::string UuidV4Text(std::array<std::uint8_t, 16> bytes);

// Zeroes n bytes in a way the optimiser may not remove. Null or 0 does nothing.
void SecureWipe(void* p, std::size_t n);

// Digests. Failure: the first failing step's code ("crypto.sha1.open_provider", ".create",
// ".hash_data", ".finish", likewise "crypto.sha256.*") with the OpenSSL error number in win32.
[[nodiscard]] Result<Sha1Digest> Sha1(ByteSpan bytes);
[[nodiscard]] Result<Sha1Digest> Sha1OfText(std::string_view text);
[[nodiscard]] Result<Sha256Digest> Sha256(ByteSpan bytes);
[[nodiscard]] Result<Sha256Digest> Sha256OfText(std::string_view text);
// 64 lower-case hex characters of SHA-256 of `text`, or the digest's Error unchanged.
[[nodiscard]] Result<std::string> Sha256Hex(std::string_view text);

// Lower-case hex, two characters per byte, high nibble first.
[[nodiscard]] std::string HexEncode(ByteSpan bytes);
// Accepts 0-9, a-f, A-F in pairs. Odd length or any other character: nullopt. "" gives {}.
[[nodiscard]] std::optional<Bytes> HexDecode(std::string_view text);

// RFC 4648 standard alphabet with "=" padding, no line breaks.
[[nodiscard]] std::string Base64Encode(ByteSpan bytes);
// Strict: length a multiple of 4, "=" only as the last one or two characters, nothing outside
// the alphabet (no whitespace). Otherwise nullopt. "" gives an empty vector.
[[nodiscard]] std::optional<Bytes> Base64Decode(std::string_view text);

// Whether the n bytes at a and b are equal, with no early exit: the time depends on n only.
// n == 0 is true. Callers compare lengths before calling.
[[nodiscard]] bool ConstantTimeEquals(const void* a, const void* b, std::size_t n);

}  // namespace quarnelo
