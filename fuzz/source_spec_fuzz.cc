// The settings texts of text, browser, media and colour sources, as a source identifier carries
// them after its kind (and so as requests and imported documents give them). The first byte picks
// the parser; the rest is the text. Whatever a parser accepts must hold the ranges its header
// promises, so no later stage meets a size, a colour or an address it does not expect.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture/browser_spec.h"
#include "capture/colour.h"
#include "capture/media_spec.h"
#include "capture/text_spec.h"
#include "fuzz_support.h"

namespace {

using namespace quarnelo::capture;

bool Premultiplied(const PremultipliedBgra& colour) {
  return colour[0] <= colour[3] && colour[1] <= colour[3] && colour[2] <= colour[3];
}

bool StartsWithHttp(std::string_view url) {
  const auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

void CheckText(std::string_view text) {
  TextSourceSpec spec;
  if (!ParseTextSpec(text, &spec)) return;
  if (spec.text.empty() || spec.font.empty() || spec.size < kMinTextSize || spec.size > kMaxTextSize ||
      !Premultiplied(spec.colour)) {
    quarnelo::fuzz::Fail();
  }
}

void CheckBrowser(std::string_view text) {
  BrowserSourceSpec spec;
  if (!ParseBrowserSpec(text, &spec)) return;
  if (!StartsWithHttp(spec.url) || spec.css.empty() || spec.width < kMinBrowserDimension ||
      spec.width > kMaxBrowserDimension || spec.height < kMinBrowserDimension ||
      spec.height > kMaxBrowserDimension) {
    quarnelo::fuzz::Fail();
  }
}

void CheckMedia(std::string_view text) {
  MediaSourceSpec spec;
  if (ParseMediaSpec(text, &spec) && spec.path.empty()) quarnelo::fuzz::Fail();
}

void CheckColour(std::string_view text) {
  PremultipliedBgra colour{1, 2, 3, 4};
  if (ParseColour(text, &colour)) {
    if (!Premultiplied(colour)) quarnelo::fuzz::Fail();
  } else if (colour != PremultipliedBgra{1, 2, 3, 4}) {
    quarnelo::fuzz::Fail();  // a refused text leaves the output alone
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = quarnelo::fuzz::AsText(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: CheckText(text); break;
    case 1: CheckBrowser(text); break;
    case 2: CheckMedia(text); break;
    default: CheckColour(text); break;
  }
  return 0;
}
