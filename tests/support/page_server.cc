#include "support/page_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include <gtest/gtest.h>

#include "platform/poll.h"
#include "platform/tcp_socket.h"
#include "platform/unix_socket.h"

namespace quarnelo::test {

std::unique_ptr<PageServer> PageServer::Start(std::map<std::string, Page> pages) {
  std::unique_ptr<PageServer> server(new PageServer);
  server->pages_ = std::move(pages);
  auto stop = platform::EventFd::Create("test.page_server", "stop event");
  auto socket = platform::CreateTcp4Socket("test.page_server", "socket");
  if (stop.failed() || socket.failed()) {
    ADD_FAILURE() << "page server: no socket or event";
    return nullptr;
  }
  server->stop_ = std::move(stop).value();
  server->listener_ = std::move(socket).value();
  if (platform::BindTcp4(server->listener_.get(), 0, false, "test.page_server", "bind").failed() ||
      platform::ListenOn(server->listener_.get(), 16, "test.page_server", "listen").failed()) {
    ADD_FAILURE() << "page server: cannot listen";
    return nullptr;
  }
  server->port_ = platform::LocalPort(server->listener_.get()).value_or(0);
  // Started last, because the loop uses the listener, the stop event and the pages without a lock.
  server->acceptor_ = std::thread([raw = server.get()] { raw->AcceptLoop(); });
  return server;
}

PageServer::~PageServer() {
  stop_.Signal();
  // The acceptor is joined first, so no connection thread can be added after the list is taken
  // below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Taken out under the lock but joined without it: a thread still in Serve may need the mutex
    // to count its request.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

std::string PageServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

int PageServer::Requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto found = requests_.find(path);
  return found == requests_.end() ? 0 : found->second;
}

void PageServer::AcceptLoop() {
  for (;;) {
    std::array<pollfd, 2> fds{{{listener_.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}}};
    if (platform::PollFor(fds, -1) < 0 || fds[1].revents != 0) return;
    auto connection = platform::AcceptTcp(listener_.get(), "test.page_server", "accept");
    if (connection.failed()) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd = std::make_shared<platform::UniqueFd>(std::move(connection).value())] {
      Serve(std::move(*fd));
    });
  }
}

void PageServer::Serve(platform::UniqueFd connection) {
  std::string request;
  std::array<char, 4096> chunk{};
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    std::array<pollfd, 2> fds{{{connection.get(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}}};
    // The ten seconds bound each wait for more bytes, not the whole request.
    if (platform::PollFor(fds, 10000) <= 0 || fds[1].revents != 0) return;
    const ssize_t n = ::recv(connection.get(), chunk.data(), chunk.size(), 0);
    if (n <= 0) return;
    request.append(chunk.data(), static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1" the first space is at 3, so the path begins at 4 and runs 2 characters
  // to the space at 6: "/a". A query string stays part of the path.
  const std::size_t path_begin = request.find(' ') + 1;
  const std::string path = request.substr(path_begin, request.find(' ', path_begin) - path_begin);
  {
    std::lock_guard lock(mutex_);
    // Counted before the page is looked up, so unknown, silent and delayed paths count too.
    ++requests_[path];
  }
  const auto found = pages_.find(path);
  Page page;
  int status = 200;
  if (found != pages_.end()) {
    page = found->second;
  } else {
    status = 404;
    page.body = "not found";
    page.content_type = "text/plain";
  }
  if (page.silent) {
    (void)stop_.Wait(-1);
    return;
  }
  if (page.delay_ms > 0 && stop_.Wait(page.delay_ms)) return;
  const std::string response = "HTTP/1.1 " + std::to_string(status) + " OK\r\nContent-Type: " +
                               page.content_type + "\r\nContent-Length: " + std::to_string(page.body.size()) +
                               "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" +
                               page.body;
  std::span<const std::uint8_t> rest(reinterpret_cast<const std::uint8_t*>(response.data()), response.size());
  // One send may take only part of the response, so the rest is sent again from where it stopped.
  while (!rest.empty()) {
    const std::int64_t sent = platform::SendSome(connection.get(), rest);
    if (sent <= 0) return;
    rest = rest.subspan(static_cast<std::size_t>(sent));
  }
  ::shutdown(connection.get(), SHUT_WR);
}

}  // namespace quarnelo::test
