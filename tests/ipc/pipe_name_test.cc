/*
 * Pins the text forms and access decisions that guard the control pipe. The first two tests cover
 * the name: workspace and instance are joined into a wide pipe name, and a pipe name is reduced to
 * the socket name. The others follow a security descriptor from text to policy: the current user's
 * text is checked literally, then policies built from it or from table rows are asked which user
 * ids they admit. The last one checks that a policy stops admitting anyone once its contents have
 * been moved out.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text.h"
#include "ipc/pipe_name.h"
#include "ipc/pipe_security.h"
#include "support/other_user.h"

namespace quarnelo::ipc {
namespace {

TEST(PipeNameTest, NameTable) {
  struct Case {
    std::string_view workspace;
    std::string_view instance;
    std::u16string expected;
  };
  // Empty parts keep their separators, so two empty strings leave three dots in a row before
  // "control". The first two rows swap the parts to show that order matters, and the last turns
  // the two UTF-8 bytes C3 A9 into the single UTF-16 unit U+00E9.
  const Case cases[] = {
      {"ws1", "inst2", u"\\\\.\\pipe\\ZorviQuarnelo.ws1.inst2.control"},
      {"inst2", "ws1", u"\\\\.\\pipe\\ZorviQuarnelo.inst2.ws1.control"},
      {"", "", u"\\\\.\\pipe\\ZorviQuarnelo...control"},
      {"w\xC3\xA9", "i", u"\\\\.\\pipe\\ZorviQuarnelo.w\u00e9.i.control"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.workspace) + "/" + std::string(c.instance));
    EXPECT_EQ(BuildControlPipeName(c.workspace, c.instance), c.expected);
  }
}

TEST(PipeNameTest, SocketNameDropsOnlyThePrefix) {
  struct Case {
    std::string_view pipe_name;
    std::string_view socket_name;
  };
  // A name without the prefix comes back unchanged, and the prefix alone gives an empty name.
  const Case cases[] = {
      {"\\\\.\\pipe\\ZorviQuarnelo.ws.inst.control", "ZorviQuarnelo.ws.inst.control"},
      {"ZorviQuarnelo.ws.inst.control", "ZorviQuarnelo.ws.inst.control"},
      {"\\\\.\\pipe\\ZorviQuarnelo.w\xC3\xA9.i.control", "ZorviQuarnelo.w\xC3\xA9.i.control"},
      {"\\\\.\\pipe\\", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pipe_name));
    EXPECT_EQ(ControlSocketName(c.pipe_name), c.socket_name);
    // The wide overload must give the same UTF-8 result as the narrow one, including for non-ASCII
    // names.
    EXPECT_EQ(ControlSocketName(std::u16string_view(Utf8ToWide(c.pipe_name))), c.socket_name);
  }
}

TEST(PipeSecurityTest, CurrentUserTextHasTheExpectedShape) {
  auto sddl = BuildCurrentUserSddl();
  ASSERT_TRUE(sddl.ok());
  const std::string text = WideToUtf8(sddl.value());
  // For effective uid 1000 the second entry ends in S-1-22-1-1000.
  EXPECT_EQ(text, "D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-" + std::to_string(::geteuid()) + ")");
  EXPECT_EQ(text.find(' '), std::string::npos);
}

TEST(PipeSecurityTest, PolicyAdmitsTheUserAndTheSystemOnly) {
  auto security = BuildControlPipeSecurity();
  ASSERT_TRUE(security.ok());
  EXPECT_TRUE(security->Admits(::geteuid()));
  EXPECT_TRUE(security->Admits(0));
  EXPECT_FALSE(security->Admits(::geteuid() + 1000));
  // Runs only where a second account is found; the check above covers other machines.
  if (const std::optional<test::OtherAccount> other = test::OtherUser()) {
    SCOPED_TRACE(other->name);
    EXPECT_FALSE(security->Admits(other->uid));
  }
}

TEST(PipeSecurityTest, PolicyFromTextTable) {
  struct Case {
    std::u16string_view sddl;
    bool ok;
    std::vector<uid_t> admitted;
    std::vector<uid_t> refused;
  };
  // SY stands for uid 0 and S-1-22-1-N for uid N, so the row naming only 42 refuses even root.
  // Text is rejected whole if it lacks entries or the P flag, holds a deny entry or another kind
  // of identity, or has a malformed number or an unclosed entry.
  const Case cases[] = {
      {u"D:P(A;;GA;;;SY)(A;;GA;;;S-1-22-1-1000)", true, {0, 1000}, {1, 999, 65534}},
      {u"D:P(A;;GA;;;S-1-22-1-42)", true, {42}, {0, 1000}},
      {u"D:P(A;;GA;;;SY)", true, {0}, {1000}},
      {u"D:P", false, {}, {}},
      {u"", false, {}, {}},
      {u"D:(A;;GA;;;SY)", false, {}, {}},
      {u"D:P(A;;GA;;;BA)", false, {}, {}},
      {u"D:P(A;;GA;;;S-1-5-21-1)", false, {}, {}},
      {u"D:P(A;;GA;;;S-1-22-1-)", false, {}, {}},
      {u"D:P(A;;GA;;;S-1-22-1-12x)", false, {}, {}},
      {u"D:P(A;;GA;;;SY", false, {}, {}},
      {u"D:P(D;;GA;;;SY)", false, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.sddl));
    auto security = ControlPipeSecurity::FromSddl(c.sddl);
    ASSERT_EQ(security.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(security.error().code, "ipc.security_descriptor");
      EXPECT_EQ(security.error().message, "Could not build the control pipe security descriptor");
      continue;
    }
    for (uid_t uid : c.admitted) EXPECT_TRUE(security->Admits(uid)) << uid;
    for (uid_t uid : c.refused) EXPECT_FALSE(security->Admits(uid)) << uid;
  }
}

TEST(PipeSecurityTest, MovedFromPolicyAdmitsNobody) {
  auto security = ControlPipeSecurity::FromSddl(u"D:P(A;;GA;;;SY)");
  ASSERT_TRUE(security.ok());
  ControlPipeSecurity source = std::move(security).value();
  ControlPipeSecurity moved = std::move(source);
  EXPECT_TRUE(moved.Admits(0));
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  EXPECT_FALSE(source.Admits(0));
  EXPECT_TRUE(source.sddl().empty());
  ControlPipeSecurity assigned;
  // Move assignment must empty its source just as move construction does above.
  assigned = std::move(moved);
  EXPECT_TRUE(assigned.Admits(0));
  EXPECT_FALSE(moved.Admits(0));
  ControlPipeSecurity empty;
  EXPECT_FALSE(empty.Admits(0));
}

}  // namespace
}  // namespace quarnelo::ipc
