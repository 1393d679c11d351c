// The library's side of the camera record: the frame texture's name, which the engine picks anew
// at every start (shared_frame.h) and publishes as "frame" in the record
// $XDG_RUNTIME_DIR/ZorviQuarnelo/virtual-cameras/<class identifier text>.json.
//
// The record is believed only where nobody but the camera's user can have written it, by the rule
// the engine applies to these folders (platform/folder_rule.h): XDG_RUNTIME_DIR is absolute, and
// it, every folder on the way to it, both folders below it and the record are the effective
// user's (folders above XDG_RUNTIME_DIR may be root's) and nobody else can change them (a group
// may write only when it is the user's private group), reached without following a link below
// XDG_RUNTIME_DIR; the record is a regular file of at most 64 KiB holding a JSON object whose
// "frame" is a frame texture's name (kSharedFrameTextureName, ".", then only ASCII letters, digits
// and dots, 128 bytes at most). The texture opened under that name must still be this user's
// with mode 0600 (platform/shared_texture.h).
//
// Thread-safety: any thread. Nothing is cached: every call reads the environment and the record
// again, so a source opened after the engine restarted finds the new name.
#pragma once

#include <string>

#include "virtual_camera/source/com.h"

namespace quarnelo::virtual_camera::source {

// Success: S_OK with `*name` QUARNELO_TEST_CAMERA_FRAME_NAME when that is set, else the record's
// "frame". Failure (`*name` empty): HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) without a session
// folder or a record; HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) when a folder or the record could
// have been written by somebody else; HRESULT_FROM_WIN32(ERROR_GEN_FAILURE) for a record too
// large, unreadable, or without a frame texture's name; E_POINTER for a null `name`.
HRESULT PublishedFrameTextureName(std::string* name);

}  // namespace quarnelo::virtual_camera::source
