// EngineApplication::Broadcast, for the application's source files that publish events.
#pragma once

#include "app/engine_application.h"
#include "ipc/dispatcher.h"
#include "ipc/pipe_server.h"

namespace quarnelo {

template <typename Build>
void EngineApplication::Broadcast(Build&& build) {
  if (!pipe_server_ || !dispatcher_) return;
  const std::uint64_t sequence = ipc::TakeEventSequence(event_sequence_);
  pipe_server_->Broadcast(build(*dispatcher_, sequence));
}

}  // namespace quarnelo
