// URLs as log records show them: user-info, query and fragment removed, since ingest and
// service URLs carry credentials and tokens there. Snapshots and events keep URLs as given; only
// log records go through this.
//
// Thread-safety: stateless; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quarnelo {

// `url` without "user:password@" in its authority (when it has a "scheme://" prefix) and without
// everything from the first "?" or "#". A path alone ("live/x?token=1") loses its query the same
// way. "rtmp://u:p@host:1935/live?k=v#f" gives "rtmp://host:1935/live".
[[nodiscard]] std::string RedactUrl(std::string_view url);

}  // namespace quarnelo
