/*
 * Turns one snapshot of NDI discovery into catalog entries, one per sender, or a single
 * unavailable entry when there is no sender. Sender names are repaired to valid UTF-8 for both
 * identifier and label, and the snapshot's detail text goes with each entry.
 */
#include "capture/catalog_internal.h"
#include "capture/ndi_discovery.h"
#include "core/text.h"

namespace quarnelo::capture::internal {

void EnumerateNdiSenders(NdiDiscovery& discovery, bool discovery_active, bool update,
                         std::vector<CaptureCatalogEntry>* out) {
  // Names and detail come from the same snapshot, so they describe the same moment.
  const NdiDiscoverySnapshot snapshot = discovery.Snapshot(discovery_active, update);
  for (const std::string& name : snapshot.senders) {
    CaptureCatalogEntry entry;
    entry.kind = kSourceKindNdi;
    // A name from the network may hold any bytes; what the engine sends is UTF-8.
    entry.source_id = FormatCaptureSourceId(kSourceKindNdi, MakeValidUtf8(name));
    entry.display_name = MakeValidUtf8(name);
    entry.available = true;
    entry.detail = snapshot.detail;
    out->push_back(std::move(entry));
  }
  if (!snapshot.senders.empty()) return;
  CaptureCatalogEntry placeholder;
  placeholder.kind = kSourceKindNdi;
  placeholder.source_id = FormatCaptureSourceId(kSourceKindNdi, "unavailable");
  placeholder.display_name = "NDI network source";
  placeholder.available = false;
  placeholder.detail = snapshot.detail;
  out->push_back(std::move(placeholder));
}

}  // namespace quarnelo::capture::internal
