// Stream addresses as clients give them. An accepted URL must name a host (without the path) and
// an application, a port in range, and a tcUrl that is exactly what the connect command will carry
// and still fits an AMF0 string.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "output/rtmp_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string url(quarnelo::fuzz::AsText(data, size));
  const auto target = quarnelo::output::rtmp::ParseRtmpUrl(url);
  if (!target) return 0;
  std::string port;
  if (target->port != 1935) port.append(1, ':').append(std::to_string(target->port));
  if (url.rfind("rtmp://", 0) != 0 || target->host.empty() || target->app.empty() || target->port == 0 ||
      target->tc_url != "rtmp://" + target->host + port + "/" + target->app ||
      target->tc_url.size() > 0xFFFF || target->host.find('/') != std::string::npos) {
    quarnelo::fuzz::Fail();
  }
  return 0;
}
