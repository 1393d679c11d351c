// The safe indicator over the control channel of a real engine: on X11 it can never be kept out
// of screen capture, so it reports itself unsupported; the user's choice is stored, published
// before the answer, and read back by the next engine exactly when it is "true".
#include "core/database.h"
#include "scene_channel_fixture.h"

namespace quarnelo::test {
namespace {

const control::Request kGetIndicator = Simple([](control::Request& r) { r.mutable_get_safe_indicator(); });

control::Request SetIndicator(bool enabled) {
  control::Request request;
  request.mutable_set_safe_indicator()->set_enabled(enabled);
  return request;
}

TEST_F(SceneChannelTest, SafeIndicatorIsUnsupportedAndItsChoiceIsStored) {
  ASSERT_NO_FATAL_FAILURE(StartEngine());
  {
    TestClient client = Connected();
    const control::SafeIndicatorState state = Ok(client, kGetIndicator).get_safe_indicator().state();
    EXPECT_FALSE(state.supported());
    EXPECT_FALSE(state.affinity_protected());
    EXPECT_FALSE(state.enabled());
    EXPECT_EQ(state.last_error(), "The safe indicator could not be protected from capture");

    Result<std::string> id = client.SendRequest(SetIndicator(true));
    ASSERT_TRUE(id.ok());
    Result<control::Envelope> reply = client.AwaitResponse(*id);
    ASSERT_TRUE(reply.ok());
    EXPECT_TRUE(reply->response().set_safe_indicator().state().enabled());
    const int event = IndexOfEvent(client, control::Event::kSafeIndicatorChanged);
    ASSERT_GE(event, 0);
    EXPECT_LT(event, IndexOfResponse(client, *id));

    // The value already in force is stored and published again.
    Result<std::string> again = client.SendRequest(SetIndicator(true));
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(client.AwaitResponse(*again).ok());
    const int second = IndexOfEvent(client, control::Event::kSafeIndicatorChanged, event + 1);
    ASSERT_GE(second, 0);
    EXPECT_LT(second, IndexOfResponse(client, *again));
  }
  ASSERT_EQ(StopEngine(), 0);

  // Only the exact text "true" enables it at start-up.
  struct Case {
    const char* stored;
    bool enabled;
  } cases[] = {{"true", true}, {"TRUE", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    {
      EngineDatabase database;
      ASSERT_TRUE(database.Open(Root() / "data" / "quarnelo.db").ok());
      ASSERT_TRUE(database.SetMetadata("safe_indicator_enabled", c.stored).ok());
    }
    ASSERT_NO_FATAL_FAILURE(StartEngine(std::string("restart-") + c.stored));
    {
      TestClient client = Connected();
      EXPECT_EQ(Ok(client, kGetIndicator).get_safe_indicator().state().enabled(), c.enabled);
    }
    ASSERT_EQ(StopEngine(), 0);
  }
}

}  // namespace
}  // namespace quarnelo::test
