// A loopback HTTP server for browser tests: serves fixed pages by path, optionally after a delay,
// or accepts a path's requests and never answers (a silent server). Every request is HTTP/1.0
// style: the response closes the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_fd.h"
#include "platform/unique_fd.h"

namespace quarnelo::test {

struct Page {
  std::string body;
  std::string content_type = "text/html; charset=utf-8";
  int delay_ms = 0;     // wait before answering
  bool silent = false;  // read the request, never answer
};

// An HTML page answered after `delay_ms`.
inline Page HtmlPage(std::string body, int delay_ms = 0) {
  Page page;
  page.body = std::move(body);
  page.delay_ms = delay_ms;
  return page;
}

// A path whose requests are read and never answered.
inline Page SilentPage() {
  Page page;
  page.silent = true;
  return page;
}

class PageServer {
 public:
  // Listens on 127.0.0.1 with a port the system picks. Null when it cannot (reported to
  // GoogleTest).
  static std::unique_ptr<PageServer> Start(std::map<std::string, Page> pages);
  ~PageServer();  // stops answering, closes every connection, joins its threads

  std::uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Requests received for `path` so far.
  int Requests(const std::string& path) const;

 private:
  PageServer() = default;
  void AcceptLoop();
  void Serve(platform::UniqueFd connection);

  std::map<std::string, Page> pages_;
  platform::UniqueFd listener_;
  platform::EventFd stop_;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, int> requests_;
};

}  // namespace quarnelo::test
