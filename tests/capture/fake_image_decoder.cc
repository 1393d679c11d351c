// A stand-in for the image decoder program, under its name in a folder of its own, that behaves as
// the image file it is handed asks: the file holds a line "fake:<behaviour>" after its header.
//   fake:exit7      ends with code 7 without an answer
//   fake:abort      ends on SIGABRT without an answer
//   fake:garbage    sends a message that is no message, then waits to be killed
//   fake:flood      sends log records without end
//   fake:hang       waits to be killed
// Whatever it does, it first writes "<image path>.started" beside the image, so a test can tell
// which makes have started.
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string FileText() {
  std::string text;
  char buffer[4096];
  ssize_t got = 0;
  off_t offset = 0;
  while ((got = ::pread(3, buffer, sizeof buffer, offset)) > 0 && text.size() < (1 << 16)) {
    text.append(buffer, static_cast<std::size_t>(got));
    offset += got;
  }
  return text;
}

std::string ImagePath() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/fd/3", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<std::size_t>(length)) : std::string();
}

void Send(const std::string& text) { (void)::send(4, text.data(), text.size(), MSG_NOSIGNAL); }

[[noreturn]] void WaitToBeKilled() {
  for (;;) ::pause();
}

}  // namespace

int main() {
  const std::string text = FileText();
  std::ofstream(ImagePath() + ".started") << ::getpid();
  const std::size_t at = text.find("fake:");
  const std::string behaviour = at == std::string::npos ? "" : text.substr(at + 5, text.find('\n', at) - at - 5);
  if (behaviour == "exit7") return 7;
  if (behaviour == "abort") std::abort();
  if (behaviour == "garbage") {
    Send("{\"picture\":");
    WaitToBeKilled();
  }
  if (behaviour == "flood") {
    const std::string record =
        R"({"log":{"level":3,"component":"capture.image","event":"libtiff","message":"again","fields":{}}})";
    for (;;) Send(record);
  }
  WaitToBeKilled();
}
