// The protocol buffer library writes its own messages (one line for every string field with
// invalid UTF-8 it parses, among others) to standard error. A client decides how often that
// happens, so RouteProtobufLogs sends them to the engine's logger instead, as component
// "ipc.protobuf", event "protobuf_message" (field "text"), under a rate limit shared by every
// thread: the first kDefaultLogBurst per minute, then one "protobuf_message_summary" record with
// the count of held-back lines before the next line that is written, or at
// FlushProtobufLogSummary (the pipe server's Stop), so the count survives a shutdown.
//
// Thread-safety: RouteProtobufLogs and FlushProtobufLogSummary may be called from any thread, any number of times; only the
// first call installs the handler (the library's own setter is not thread-safe, so nothing else in
// the engine may call it). The handler runs on whichever thread the library logs from.
#pragma once

namespace quarnelo::ipc {

void RouteProtobufLogs();

// Writes the summary of the lines held back since the last one, if any.
void FlushProtobufLogSummary();

}  // namespace quarnelo::ipc
