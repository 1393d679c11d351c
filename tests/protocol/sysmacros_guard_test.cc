// glibc's <sys/sysmacros.h>, included before the generated header on purpose: the protocol
// library's forced include must have removed its major()/minor() macros, or the generated
// ProtocolVersion accessors would be silently renamed in this file.

#include <sys/sysmacros.h>

#include "quarnelo/control/v1/control.pb.h"

#if defined(major) || defined(minor)
#error "glibc's major/minor macros reach code that uses the generated control-protocol classes"
#endif

#include <gtest/gtest.h>

namespace {

namespace v1 = quarnelo::control::v1;

TEST(SysmacrosGuard, ProtocolVersionAccessorsKeepTheirNames) {
  v1::ProtocolVersion version;
  version.set_major(1);
  version.set_minor(19);
  EXPECT_EQ(version.major(), 1u);
  EXPECT_EQ(version.minor(), 19u);
  EXPECT_EQ(version.SerializeAsString(), std::string("\x08\x01\x10\x13", 4));
}

TEST(SysmacrosGuard, DeviceNumbersStayAvailableUnderTheirFunctionNames) {
  const dev_t device = gnu_dev_makedev(8, 17);
  EXPECT_EQ(gnu_dev_major(device), 8u);
  EXPECT_EQ(gnu_dev_minor(device), 17u);
}

}  // namespace
