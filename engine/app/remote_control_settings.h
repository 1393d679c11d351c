// The stored remote-control settings: the engine_metadata value "remote_control", read when the
// remote-control adapter is made and written after each of its applies.
//
// Stored form: compact JSON, members in byte order: "allow_remote_hosts" (boolean), "enabled"
// (boolean), "password_protected" (standard base64 of the password protected for the current
// user with the description "remote_control"; absent when there is no password, or when it could
// not be protected) and "port" (number). The password itself is never stored in the clear. A
// value written by an older engine may hold a plain "password" member: it is read, and the value
// is rewritten in the protected form at once.
//
// Reading: a missing row, a failed query (warn "remote_control_read_failed"), a text that is not
// JSON or not a JSON object give the defaults {enabled false, port 4455, remote hosts refused,
// no password}. A member of the wrong JSON type counts as absent, except the port: one that is
// present but not an integer in 1024..65535 (fractional, out of range, a text, ...) reads as 4455
// and warns "remote_control_port_invalid" with the stored JSON text in the field "port". A
// protected password that cannot be decoded or unprotected, or any password longer than
// kMaxStoredPasswordBytes (the engine makes 16-byte ones; a longer one would swell every reply
// that reveals it), reads as none and warns "remote_control_password_unreadable" (error_code
// "remote_control.password_too_long" for the latter), and the reader is told it was dropped: the
// adapter then makes, stores and applies a new one when it starts enabled settings, and the next
// `SetRemoteControl` makes one as for an empty one.
//
// Every password read or written is registered as a secret with the logger's redactor and the
// crash reporter before anything else is done with it.
//
// Thread-safety: free functions; the database serialises its own calls. Concurrent saves of
// different settings race as whole values (the last write wins).
#pragma once

#include "core/database.h"
#include "core/error.h"
#include "remote/remote_control.h"

namespace quarnelo {

inline constexpr std::size_t kMaxStoredPasswordBytes = 256;

// The stored settings, or the defaults (see above). Rewrites a plain-password value in the
// protected form (a storage error then is ignored: the plain value stays until the next save).
// `password_dropped`, when given, is set to whether a stored password was unreadable or too long.
// Never fails.
[[nodiscard]] remote::RemoteControlConfig LoadRemoteControlSettings(
    EngineDatabase& database, bool* password_dropped = nullptr);

// Stores `config` in the form above. A password that cannot be protected is left out and warns
// "remote_control_password_not_saved" (the rest is stored). Success: stored. Failure: the
// database's error ("db.not_open", "db.prepare", "db.bind", "db.insert"); nothing is written.
[[nodiscard]] Status SaveRemoteControlSettings(EngineDatabase& database,
                                               const remote::RemoteControlConfig& config);

}  // namespace quarnelo
