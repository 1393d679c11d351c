// Shared pieces of the remote-control tests of this folder: a held loopback port, a free one, and
// a fixture with an open engine database for the stored settings. Test code only; header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "app/engine_fixture.h"
#include "core/database.h"
#include "platform/tcp_socket.h"

namespace quarnelo::test {

// A loopback listener holding a port for the life of the object (port() 0 when it failed).
class HeldPort {
 public:
  HeldPort() {
    Result<platform::UniqueFd> socket = platform::CreateTcp4Socket("test.socket", "socket");
    if (socket.failed()) return;
    fd_ = std::move(socket).value();
    if (platform::BindTcp4(fd_.get(), 0, false, "test.bind", "bind").failed() ||
        platform::ListenOn(fd_.get(), 4, "test.listen", "listen").failed()) {
      return;
    }
    port_ = platform::LocalPort(fd_.get()).value_or(0);
  }
  std::uint16_t port() const { return port_; }
  void Release() { fd_.reset(); }

 private:
  platform::UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// A port nobody listens on right now.
inline std::uint16_t FreePort() { return HeldPort().port(); }

// An engine fixture (its own protection key folder) with an open, migrated database.
class RemoteSettingsFixture : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    fs::create_directories(dir_ / "db");
    ASSERT_TRUE(database_.Open(dir_ / "db" / "quarnelo.db").ok());
    ASSERT_TRUE(database_.Migrate().ok());
  }
  void Store(const std::string& value) {
    ASSERT_TRUE(database_.SetMetadata("remote_control", value).ok());
  }

  EngineDatabase database_;
};

}  // namespace quarnelo::test
