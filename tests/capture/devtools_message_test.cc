// What the engine reads of the browser's DevTools messages, without a browser: how deep a message
// may nest, where it goes, and which pop-up it asks to close. A page decides what some events
// carry, so none of this may throw or recurse without bound.
#include "capture/devtools_browser.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnelo::capture {
namespace {

using Kind = DevToolsAddress::Kind;
using nlohmann::json;

TEST(DevToolsMessageTest, MessagesAreParsedUnderTheDepthBoundAndAddressed) {
  // Gives valid JSON arrays inside one another. The object around them counts as a level too, so
  // nested(63) makes a message of 64 levels, the deepest accepted, and nested(64) one too many.
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    std::string name;
    std::string text;
    bool parses;
    Kind kind;
    std::uint64_t id;
    std::string session;
  };
  // A non-negative id makes a reply, a text sessionId a page's event, and neither of them a
  // browser event. A field of the wrong type sends the message nowhere instead of counting as
  // absent, so a malformed page event is not taken for the browser's.
  const Case cases[] = {
      {"a reply", R"({"id":7,"result":{}})", true, Kind::kReply, 7, ""},
      {"a page's event", R"({"method":"Page.frameNavigated","sessionId":"S1"})", true,
       Kind::kSession, 0, "S1"},
      {"the browser's event", R"({"method":"Target.targetCreated"})", true, Kind::kBrowser, 0, ""},
      {"a negative id", R"({"id":-1})", true, Kind::kNowhere, 0, ""},
      {"a session that is a number", R"({"sessionId":7})", true, Kind::kNowhere, 0, ""},
      {"an event nested 64 levels", R"({"sessionId":"S","params":)" + nested(63) + "}", true,
       Kind::kSession, 0, "S"},
      {"an event nested 65 levels", R"({"sessionId":"S","params":)" + nested(64) + "}", false,
       Kind::kNowhere, 0, ""},
      {"an event nested 300,000 levels", R"({"sessionId":"S","params":)" + nested(300'000) + "}",
       false, Kind::kNowhere, 0, ""},
      {"an array", "[1]", false, Kind::kNowhere, 0, ""},
      {"not JSON", "{", false, Kind::kNowhere, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<json> message = ParseDevToolsMessage(c.text);
    // Has to be fatal, since a message that wrongly failed to parse would otherwise skip the
    // address checks unnoticed.
    ASSERT_EQ(message.has_value(), c.parses);
    if (!message) continue;
    const DevToolsAddress address = AddressOf(*message);
    EXPECT_EQ(address.kind, c.kind);
    EXPECT_EQ(address.id, c.id);
    EXPECT_EQ(address.session, c.session);
  }
}

// A target is closed only if it was just created, is of type page and has an opener. The odd cases
// each spoil one part of such a message, and the result must be empty without an exception.
TEST(DevToolsMessageTest, OnlyPagesWithAnOpenerAreClosedAndOddTypesCountAsAbsent) {
  // Takes any JSON value, not only an object, so a case can put plain text where the target info
  // belongs.
  const auto created = [](json info) {
    return json{{"method", "Target.targetCreated"}, {"params", {{"targetInfo", std::move(info)}}}};
  };
  struct Case {
    std::string name;
    json message;
    std::string closed;
  };
  const Case cases[] = {
      {"a pop-up page", created({{"targetId", "T2"}, {"openerId", "T1"}, {"type", "page"}}), "T2"},
      {"a page nobody opened", created({{"targetId", "T2"}, {"type", "page"}}), ""},
      {"a pop-up worker", created({{"targetId", "T2"}, {"openerId", "T1"}, {"type", "worker"}}), ""},
      {"another event", json{{"method", "Target.targetDestroyed"}}, ""},
      {"an opener that is a list", created({{"targetId", "T2"}, {"openerId", {"T1"}}, {"type", "page"}}), ""},
      {"a target id that is a number", created({{"targetId", 2}, {"openerId", "T1"}, {"type", "page"}}), ""},
      {"target info that is text", created("T2"), ""},
      {"params that are a number", json{{"method", "Target.targetCreated"}, {"params", 1}}, ""},
      {"a method that is a number", json{{"method", 1}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty string means there is nothing to close.
    EXPECT_EQ(PopUpToClose(c.message), c.closed);
  }
}

}  // namespace
}  // namespace quarnelo::capture
