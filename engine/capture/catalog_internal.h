// The sections of the capture catalog, one file each; catalog.cc puts them in order.
#pragma once

#include <string>
#include <vector>

#include "capture/catalog.h"
#include "capture/ndi_discovery.h"

namespace quarnelo::capture::internal {

// Displays, windows and games from one X connection; each output vector may be null when its
// section is not wanted. No display: nothing is added.
void EnumerateX11Sections(const std::string& display, std::vector<CaptureCatalogEntry>* displays,
                          std::vector<CaptureCatalogEntry>* windows,
                          std::vector<CaptureCatalogEntry>* games);

// Cameras and capture cards in the order their nodes are numbered, appended to `out`.
void EnumerateVideoDevices(const std::string& device_root, platform::VideoDeviceOpener& opener,
                           bool cameras, bool cards, std::vector<CaptureCatalogEntry>* out);

// The NDI senders of a discovery snapshot (`update` renews or stops discovery), or one
// unavailable placeholder saying why there are none.
void EnumerateNdiSenders(NdiDiscovery& discovery, bool discovery_active, bool update,
                         std::vector<CaptureCatalogEntry>* out);

}  // namespace quarnelo::capture::internal
