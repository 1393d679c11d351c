// The seven controller interfaces through which the control channel reaches the engine, in one
// include for the dispatcher and the event builders.
#pragma once

#include "ipc/audio_controller.h"
#include "ipc/output_controller.h"
#include "ipc/preview_controller.h"
#include "ipc/records.h"
#include "ipc/remote_control_controller.h"
#include "ipc/safe_indicator_controller.h"
#include "ipc/scene_controller.h"
#include "ipc/virtual_camera_controller.h"
