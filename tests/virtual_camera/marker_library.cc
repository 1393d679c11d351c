// A library that stands for one another user chose: its constructor, which runs as whoever loads
// the library, leaves the file QUARNELO_TEST_LIBRARY_MARKER names, so a test can tell whether the
// library was ever loaded. It exports nothing a camera service looks for.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

__attribute__((constructor)) static void LeaveMarker() {
  const char* marker = getenv("QUARNELO_TEST_LIBRARY_MARKER");
  if (marker == nullptr) return;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}
