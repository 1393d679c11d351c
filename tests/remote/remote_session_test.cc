// The session protocol and the service's configuration, over real loopback connections: Hello,
// Identify and its failures, requests before and after, closing codes, Apply and its errors, and
// what reaches the log.
#include "remote/remote_control.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/bounded_json.h"
#include "core/crypto.h"
#include "core/log_rate_limit.h"
#include "core/log_redactor.h"
#include "remote/remote_test_support.h"
#include "support/fake_controllers.h"

namespace quarnelo::remote {
namespace {

using testing::Hello;
using testing::Identify;
using testing::IdentifyMessage;
using testing::Json;
using testing::LogCapture;
using testing::RawClient;
using testing::RequestMessage;
using testing::TextFrame;
using testing::WaitUntil;

// The password that the fixture's service is configured with and that well-behaved clients use to
// identify.
constexpr char kPassword[] = "correct horse battery";

// Runs a real service on a port of its own for each test, with one scene behind it. Tests talk to
// it through raw clients and read the captured log.
class RemoteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scene.scenes = {{"s1", "Intro", true, false, 0}};
    scene.active_scene_id = "s1";
    // Only the scene controller is installed, so the tests rely on scene requests and GetVersion
    // for answers with code 100.
    control.SetControllers(&scene, nullptr, nullptr, nullptr);
    ApplyEnabled();
  }
  // Port 0 lets the system pick a free port, which is why the real one is read back from the
  // service afterwards. Calling this again drops the connections that are open, so a test has to
  // connect anew with the updated `port`. A failed assertion here during SetUp keeps the test body
  // from running.
  void ApplyEnabled(std::uint16_t on_port = 0, std::string password = kPassword) {
    ASSERT_TRUE(control.Apply({true, on_port, false, std::move(password)}).ok());
    port = control.Port();
  }
  // Expects the server to close with `code` and `reason` and nothing before it.
  static void ExpectClosed(RawClient& client, std::uint16_t code, const std::string& reason) {
    auto frame = client.ReadFrame();
    ASSERT_TRUE(frame.has_value()) << "no close frame";
    // Opcode 8 is the WebSocket close frame. Since this is the next frame read, any reply still
    // unread makes the check fail, so callers have to read Hello and earlier replies first.
    EXPECT_EQ(frame->opcode(), 8);
    EXPECT_EQ(frame->close_code(), code);
    EXPECT_EQ(frame->close_reason(), reason);
    // The close frame alone is not enough: the server also has to end the connection.
    EXPECT_TRUE(client.WaitForEnd());
  }

  // Declared first, so it is built before the service and destroyed after it. Records written
  // while the service shuts down are therefore still captured.
  LogCapture logs;
  testing::FakeSceneController scene;
  // Declared after the scene it points to, so it goes first on destruction. The second value is
  // the Identify deadline, long enough here not to interfere; the deadline test uses 300 in its
  // place.
  RemoteControl control{RemoteControlTimings{5000, 10000}};
  std::uint16_t port = 0;
};

TEST_F(RemoteSessionTest, HelloCarriesAChallengePerConnectionAndOneSalt) {
  // Both connections are open at once, so the differing challenges belong to two live sessions of
  // the same service.
  RawClient a(port), b(port);
  const Json hello_a = Hello(a), hello_b = Hello(b);
  ASSERT_TRUE(hello_a.is_object());
  ASSERT_TRUE(hello_b.is_object());
  EXPECT_EQ(hello_a["op"], 0);
  EXPECT_EQ(hello_a["d"]["obsWebSocketVersion"], "5.5.0");
  EXPECT_EQ(hello_a["d"]["rpcVersion"], 1);
  const auto& auth_a = hello_a["d"]["authentication"];
  const auto& auth_b = hello_b["d"]["authentication"];
  EXPECT_EQ(auth_a["challenge"].get<std::string>().size(), 24u);
  EXPECT_EQ(auth_a["salt"].get<std::string>().size(), 24u);
  // A response is computed from the challenge, so one captured on the first connection is of no
  // use on the second. The salt may be shared because it belongs to the password, not to the
  // connection.
  EXPECT_NE(auth_a["challenge"], auth_b["challenge"]);
  EXPECT_EQ(auth_a["salt"], auth_b["salt"]);
  // Keys in byte order, no spaces.
  RawClient c(port);
  // Reads the frame as text, because parsing it would lose the key order and the spacing that are
  // checked here.
  ASSERT_TRUE(c.Upgrade());
  auto raw = c.ReadFrame();
  ASSERT_TRUE(raw.has_value());
  EXPECT_TRUE(raw->payload.starts_with("{\"d\":{\"authentication\":{\"challenge\":\""))
      << raw->payload;
  EXPECT_EQ(raw->payload.find(' '), std::string::npos);

  // A new password keeps the salt.
  ApplyEnabled(0, "another password");
  RawClient d(port);
  EXPECT_EQ(Hello(d)["d"]["authentication"]["salt"], auth_a["salt"]);
}

TEST_F(RemoteSessionTest, IdentifyCases) {
  // One Identify message per row. The data is built by a function because a valid response depends
  // on the challenge of that very connection.
  struct Case {
    std::string name;
    int op;
    std::function<Json(const Json& hello)> data;
    std::uint16_t close_code;  // 0: identified
    std::string reason;
  };
  const auto correct = [](const Json& hello) { return IdentifyMessage(hello, kPassword)["d"]; };
  // Starts from a correct message and changes a single key, so the close code can come only from
  // that key. A null value removes the key; any other value replaces it.
  const auto with = [correct](const char* key, Json value) {
    return [=](const Json& hello) {
      Json d = correct(hello);
      if (value.is_null()) {
        d.erase(key);
      } else {
        d[key] = value;
      }
      return d;
    };
  };
  // Op 3 is accepted as a first Identify just like op 1. Everything wrong with the authentication
  // closes with 4009, and everything wrong with rpcVersion closes with 4010, including the text
  // "1" and a number beyond int64.
  const Case cases[] = {
      {"correct, with an event subscription", 1,
       [correct](const Json& hello) {
         Json d = correct(hello);
         d["eventSubscriptions"] = 1023;
         return d;
       },
       0, ""},
      {"reidentify as first identify", 3, correct, 0, ""},
      {"wrong password", 1,
       [](const Json& hello) { return IdentifyMessage(hello, "wrong")["d"]; }, 4009,
       "authentication failed"},
      {"empty authentication", 1, with("authentication", ""), 4009, "authentication failed"},
      {"no authentication", 1, with("authentication", nullptr), 4009, "authentication failed"},
      {"authentication not a text", 1, with("authentication", 12), 4009, "authentication failed"},
      {"rpcVersion 2", 1, with("rpcVersion", 2), 4010, "this server speaks rpcVersion 1"},
      {"no rpcVersion", 1, with("rpcVersion", nullptr), 4010, "this server speaks rpcVersion 1"},
      {"rpcVersion as text", 1, with("rpcVersion", "1"), 4010, "this server speaks rpcVersion 1"},
      {"rpcVersion beyond int64", 1, with("rpcVersion", std::numeric_limits<std::uint64_t>::max()),
       4010, "this server speaks rpcVersion 1"},
  };
  std::size_t failures = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    const Json hello = Hello(client);
    ASSERT_TRUE(hello.is_object());
    ASSERT_TRUE(client.SendJson({{"op", c.op}, {"d", c.data(hello)}}));
    if (c.close_code == 0) {
      EXPECT_EQ(client.ReadJson(), (Json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}));
      // The Identified reply alone does not prove much, so a request is sent to show that the
      // session is now served.
      ASSERT_TRUE(client.SendJson(RequestMessage("GetCurrentProgramScene")));
      EXPECT_EQ(client.ReadJson()["d"]["requestStatus"]["code"], 100);
      continue;
    }
    ExpectClosed(client, c.close_code, c.reason);
    // Only 4009 counts, because a version mismatch is not logged as a failed authentication. The
    // table has four such rows.
    if (c.close_code == 4009) ++failures;
  }
  EXPECT_EQ(logs.Events("client_identified").size(), 2u);
  const auto failed = logs.Events("auth_failed");
  // The count matches only while the four failures stay within the burst of the log limit. Adding
  // many more rows of this kind would make records go missing here.
  EXPECT_EQ(failed.size(), failures);
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed.front()["level"], "warn");
}

TEST_F(RemoteSessionTest, FailedReidentifyClosesAnIdentifiedSession) {
  RawClient client(port);
  ASSERT_TRUE(Identify(client, kPassword));
  // Sent on a session that already identified. The earlier success does not protect it: a bad
  // response ends the session as it would on a new connection.
  ASSERT_TRUE(client.SendJson({{"op", 3}, {"d", {{"rpcVersion", 1}, {"authentication", "x"}}}}));
  ExpectClosed(client, 4009, "authentication failed");
}

TEST_F(RemoteSessionTest, MessagesThatAreNotProtocolMessagesClose4002) {
  // Covers text that is not JSON, JSON that is not an object, and objects whose op is missing,
  // text, fractional or null. An op that is an integer but unknown is a different case and is
  // ignored.
  const std::string texts[] = {"not json", "[1,2]", "{}", "{\"d\":{}}", "{\"op\":\"6\"}",
                               "{\"op\":1.5}", "\"text\"", "{\"op\":null}"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Each text needs a new connection, since the service closes the one that sent it.
    RawClient client(port);
    ASSERT_TRUE(Identify(client, kPassword));
    ASSERT_TRUE(client.Send(TextFrame(text)));
    ExpectClosed(client, 4002, "not a protocol message");
  }
}

// The service reads a message's `d` and `requestData` in place. A message nested deeper than the
// bound is refused while parsing, like text that is not JSON, before or after Identify; one at the
// bound is served.
TEST_F(RemoteSessionTest, MessagesNestedBeyondTheBoundClose4002) {
  const auto nested = [](int levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  // {"op":..,"d":{..,"a":<arrays>}} holds the arrays two levels down.
  const std::string at_bound = nested(kMaxJsonDepth - 2);
  RawClient served(port);
  ASSERT_TRUE(Identify(served, kPassword));
  ASSERT_TRUE(served.Send(TextFrame(
      R"({"op":6,"d":{"requestType":"GetVersion","requestId":"deep","a":)" + at_bound + "}}")));
  EXPECT_EQ(served.ReadJson()["d"]["requestStatus"]["code"], 100);

  struct Case {
    std::string name;
    bool identify;
    std::string text;
  };
  // In the first row requestData adds a third level around the same arrays, which makes the total
  // one more than the bound. In the second, 30,000 levels take 60,000 brackets, which is below 64
  // KiB, so it is the depth and not the size that gets refused.
  const Case cases[] = {
      {"one level too deep in a request", true,
       R"({"op":6,"d":{"requestType":"GetVersion","requestData":{"a":)" + at_bound + "}}}"},
      {"30,000 levels before Identify (within its size bound)", false,
       R"({"op":1,"d":{"rpcVersion":1,"a":)" + nested(30'000) + "}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    if (c.identify) {
      ASSERT_TRUE(Identify(client, kPassword));
    } else {
      // Hello has to be read even though nothing in it is used. Otherwise it would be the first
      // frame ExpectClosed sees.
      ASSERT_TRUE(Hello(client).is_object());
    }
    ASSERT_TRUE(client.Send(TextFrame(c.text)));
    ExpectClosed(client, 4002, "not a protocol message");
  }
  // The first client stayed connected throughout, so this shows that refusing the other messages
  // did not disturb it.
  ASSERT_TRUE(served.SendJson(RequestMessage("GetVersion")));
  EXPECT_EQ(served.ReadJson()["d"]["requestStatus"]["code"], 100);
}

// A real Identify is under 1 KiB. Before it, a connection may send nothing above 64 KiB: a larger
// message is refused at its frame header, before its payload has come, and closed like text that
// cannot be decoded. Identified, it may send up to 1 MiB.
TEST_F(RemoteSessionTest, MessagesAbove64KiBBeforeIdentifyClose4002) {
  // {"op":5} padded with blanks to `size` bytes: a message the service ignores.
  const auto ignored = [](std::size_t size) {
    std::string text = R"({"op":5})";
    text.resize(size, ' ');
    return text;
  };
  struct Case {
    std::string name;
    bool identify;
    std::string bytes;
    bool refused;
  };
  // The bound itself is allowed and one byte more is not. The second row sends the first 10 bytes
  // of a frame, two of header and eight of extended length, so the service has just the announced
  // size to decide on. Neither fragment of 40,000 bytes is too large alone, but together they make
  // 80,000, above the 65,536 allowed, so the size has to be added up across fragments.
  const Case cases[] = {
      {"64 KiB", false, TextFrame(ignored(kMaxUnidentifiedMessageBytes)), false},
      {"64 KiB + 1 announced, no payload sent", false,
       testing::ClientFrame(0x81, "", true, kMaxUnidentifiedMessageBytes + 1).substr(0, 10), true},
      {"a ping above 64 KiB", false,
       testing::ClientFrame(0x89, std::string(kMaxUnidentifiedMessageBytes + 1, 'p')), true},
      {"fragments above 64 KiB", false,
       testing::ClientFrame(0x01, ignored(40'000)) +
           testing::ClientFrame(0x80, std::string(40'000, ' ')),
       true},
      {"1 MiB once identified", true, TextFrame(ignored(kMaxMessageBytes)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port);
    // Kept outside the branch because its challenge is needed again below, after the large message
    // has been accepted.
    Json hello;
    if (c.identify) {
      ASSERT_TRUE(Identify(client, kPassword));
    } else {
      hello = Hello(client);
      ASSERT_TRUE(hello.is_object());
    }
    ASSERT_TRUE(client.Send(c.bytes));
    if (c.refused) {
      ExpectClosed(client, 4002, "not a protocol message");
      continue;
    }
    if (!c.identify) {
      // An ignored message before Identify neither closes the session nor uses up its challenge,
      // so the Hello from before still works.
      ASSERT_TRUE(client.SendJson(IdentifyMessage(hello, kPassword)));
      EXPECT_EQ(client.ReadJson()["op"], 2);
    }
    ASSERT_TRUE(client.SendJson(RequestMessage("GetVersion")));
    EXPECT_EQ(client.ReadJson()["d"]["requestStatus"]["code"], 100);
  }
}

// Another user decides how often Identify fails: the records stay within the limit, and what it
// held back is counted in one summary when the service stops.
TEST_F(RemoteSessionTest, FailedIdentifiesAreLoggedUnderALimit) {
  // Derived from the limit, so the test keeps exceeding it by seven if the burst size is changed.
  constexpr std::size_t kAttempts = kDefaultLogBurst + 7;
  for (std::size_t i = 0; i < kAttempts; ++i) {
    SCOPED_TRACE(i);
    RawClient client(port);
    const Json hello = Hello(client);
    ASSERT_TRUE(hello.is_object());
    ASSERT_TRUE(client.SendJson(IdentifyMessage(hello, "wrong")));
    // Waiting for the close before the next attempt keeps the attempts one after another, so none
    // is left unfinished when the records are counted.
    ExpectClosed(client, 4009, "authentication failed");
  }
  EXPECT_EQ(logs.Events("auth_failed").size(), kDefaultLogBurst);
  // Nothing is summed up while the service still runs; the summary is tied to the Stop below.
  EXPECT_TRUE(logs.Events("auth_failed_summary").empty());
  control.Stop();
  const auto summary = logs.Events("auth_failed_summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["component"], "remote.control");
  EXPECT_EQ(summary[0]["level"], "warn");
  // With seven attempts more than the burst, the summary has to say 7: the records held back, not
  // the total of failures.
  EXPECT_EQ(summary[0]["fields"]["count"], kAttempts - kDefaultLogBurst);
}

TEST_F(RemoteSessionTest, RequestsBeforeIdentifyClose4009) {
  RawClient client(port);
  ASSERT_TRUE(Hello(client).is_object());
  // Even GetVersion, which needs no controller, is refused. The close code is the one for failed
  // authentication, and the reason text tells the two apart.
  ASSERT_TRUE(client.SendJson(RequestMessage("GetVersion")));
  ExpectClosed(client, 4009, "identify first");
}

TEST_F(RemoteSessionTest, RequestsAndOddMessagesOfAnIdentifiedClient) {
  RawClient client(port);
  ASSERT_TRUE(Identify(client, kPassword));
  // Ignored without a reply: other ops, a huge op, a `d` that is not an object.
  for (const Json& message :
       {Json{{"op", 5}, {"d", {{"x", 1}}}}, Json{{"op", 2}}, Json{{"op", -1}},
        Json{{"op", std::numeric_limits<std::uint64_t>::max()}}, Json{{"op", 0}, {"d", "text"}}}) {
    // No reply is read here. If the service did answer one of these, the stray reply would be read
    // in place of the first one expected below, and that comparison would fail.
    ASSERT_TRUE(client.SendJson(message));
  }
  struct Case {
    std::string name;
    Json message;
    Json reply;
  };
  // Replies are compared whole. responseData is present only when there is data, and comment only
  // on failure. A requestId that is missing or not text comes back as an empty string, and a `d`
  // that is not an object counts as empty, so its empty request type gives 204.
  const Case cases[] = {
      {"success without data",
       {{"op", 6}, {"d", {{"requestType", "SetCurrentProgramScene"}, {"requestId", "a"},
                          {"requestData", {{"sceneName", "Intro"}}}}}},
       {{"op", 7},
        {"d",
         {{"requestType", "SetCurrentProgramScene"},
          {"requestId", "a"},
          {"requestStatus", {{"result", true}, {"code", 100}}}}}}},
      {"no requestId",
       {{"op", 6}, {"d", {{"requestType", "GetCurrentProgramScene"}}}},
       {{"op", 7},
        {"d",
         {{"requestType", "GetCurrentProgramScene"},
          {"requestId", ""},
          {"requestStatus", {{"result", true}, {"code", 100}}},
          {"responseData",
           {{"currentProgramSceneName", "Intro"},
            {"currentProgramSceneUuid", "s1"},
            {"sceneName", "Intro"},
            {"sceneUuid", "s1"}}}}}}},
      {"failure with a comment, requestData not an object",
       {{"op", 6},
        {"d", {{"requestType", "SetCurrentProgramScene"}, {"requestId", 7}, {"requestData", "x"}}}},
       {{"op", 7},
        {"d",
         {{"requestType", "SetCurrentProgramScene"},
          {"requestId", ""},
          {"requestStatus", {{"result", false}, {"code", 300}, {"comment", "sceneName is required"}}}}}}},
      {"d not an object",
       {{"op", 6}, {"d", Json::array({1})}},
       {{"op", 7},
        {"d",
         {{"requestType", ""},
          {"requestId", ""},
          {"requestStatus",
           {{"result", false},
            {"code", 204},
            {"comment", "This server does not implement . Ask for GetVersion to see what it does."}}}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(client.SendJson(c.message));
    EXPECT_EQ(client.ReadJson(), c.reply);
  }
  // Engine text that is not UTF-8 goes out with U+FFFD in place of the bad byte.
  scene.scenes[0].name = "Intro\xFF";
  ASSERT_TRUE(client.SendJson(RequestMessage("GetCurrentProgramScene")));
  EXPECT_EQ(client.ReadJson()["d"]["responseData"]["sceneName"], "Intro\xEF\xBF\xBD");
  // Client text that is not UTF-8 is not JSON.
  ASSERT_TRUE(client.Send(TextFrame("{\"op\":6,\"d\":{\"requestType\":\"Get\xC3\"}}")));
  ExpectClosed(client, 4002, "not a protocol message");
}

TEST_F(RemoteSessionTest, UnidentifiedConnectionsAreClosedAtTheIdentifyDeadline) {
  // A second service with a short deadline, so that the fixture's own service keeps its long one.
  // Port 0 keeps the two from colliding.
  RemoteControl quick(RemoteControlTimings{5000, 300});
  ASSERT_TRUE(quick.Apply({true, 0, false, kPassword}).ok());
  RawClient silent(quick.Port()), identified(quick.Port());
  ASSERT_TRUE(Hello(silent).is_object());
  ASSERT_TRUE(Identify(identified, kPassword));
  // Reading blocks until the server closes, so by then the deadline has passed for the silent
  // client.
  ExpectClosed(silent, 4009, "identify first");
  // Polled because the count may drop a little after the client has seen the close. The one left
  // is the identified client, whose session must outlive the deadline.
  ASSERT_TRUE(WaitUntil([&] { return quick.ConnectedClients() == 1; }));
  ASSERT_TRUE(identified.SendJson(RequestMessage("GetVersion")));
  EXPECT_EQ(identified.ReadJson()["d"]["requestStatus"]["code"], 100);
}

TEST_F(RemoteSessionTest, ApplyCases) {
  RawClient client(port);
  ASSERT_TRUE(client.Upgrade());
  ASSERT_TRUE(WaitUntil([&] { return control.ConnectedClients() == 1; }))
      << "counted from the upgrade, before identifying";

  // Re-applying the same configuration disconnects and listens again on the same port.
  const std::uint16_t first_port = port;
  // Uses the actual port and not 0, since 0 could give a different one and the check for the same
  // port would mean nothing.
  ASSERT_TRUE(control.Apply({true, first_port, false, kPassword}).ok());
  EXPECT_TRUE(client.WaitForEnd());
  EXPECT_EQ(control.Port(), first_port);
  RawClient again(first_port);
  EXPECT_TRUE(Identify(again, kPassword));

  // A disabled configuration stops and succeeds.
  ASSERT_TRUE(control.Apply({false, first_port, false, ""}).ok());
  // The empty password does not matter here, because a disabled configuration is not checked for
  // one.
  EXPECT_FALSE(control.IsRunning());
  EXPECT_TRUE(again.WaitForEnd());
  EXPECT_EQ(control.ConnectedClients(), 0u);

  // An enabled one without a password fails and stays stopped.
  Status status = control.Apply({true, 0, false, ""});
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "remote.no_password");
  EXPECT_EQ(status.error().message, "The control channel needs a password");
  // This failure comes from the configuration and not from a system call, so no system error
  // number goes with it.
  EXPECT_EQ(status.error().win32, 0u);
  EXPECT_FALSE(control.IsRunning());

  // A held port fails with bind; a free one then succeeds.
  RemoteControl holder;
  // A second service takes a port chosen by the system, which makes the conflict certain without
  // relying on a fixed port number.
  ASSERT_TRUE(holder.Apply({true, 0, false, kPassword}).ok());
  status = control.Apply({true, holder.Port(), false, kPassword});
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "remote.bind");
  EXPECT_FALSE(control.IsRunning());
  ASSERT_TRUE(control.Apply({true, 0, false, kPassword}).ok());
  EXPECT_TRUE(control.IsRunning());
  const auto enabled = logs.Events("control_enabled");
  ASSERT_FALSE(enabled.empty());
  // Several successful Apply calls came before, each with a port of its own, so the last record is
  // the one to compare with the current port.
  EXPECT_EQ(enabled.back()["fields"]["port"], control.Port());
  EXPECT_EQ(enabled.back()["fields"]["loopback_only"], "true");

  // After a shutdown nothing starts again.
  control.Shutdown();
  // The configuration is a valid one, so the refusal can come only from the shutdown. Stop is
  // different: the salt test applies a configuration again after it.
  status = control.Apply({true, 0, false, kPassword});
  ASSERT_TRUE(status.failed());
  EXPECT_EQ(status.error().code, "remote.shut_down");
  EXPECT_FALSE(control.IsRunning());
}

TEST_F(RemoteSessionTest, SaltSurvivesReapplyAndStop) {
  RawClient before(port);
  const Json salt = Hello(before)["d"]["authentication"]["salt"];
  // Stops the service completely before starting it again, so the salt cannot have been kept alive
  // by a listener that was still running.
  control.Stop();
  EXPECT_FALSE(control.IsRunning());
  ApplyEnabled(port);
  RawClient after(port);
  EXPECT_EQ(Hello(after)["d"]["authentication"]["salt"], salt);
}

TEST(RemotePasswordTest, GeneratedPasswordsAreSixteenBase64CharactersAndRedacted) {
  LogCapture logs;
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto password = GeneratePassword();
    ASSERT_TRUE(password.ok());
    // Sixteen Base64 characters carry 96 bits, or 12 bytes. That length needs no padding, so "="
    // is missing from the allowed characters below.
    ASSERT_EQ(password.value().size(), 16u);
    EXPECT_EQ(password.value().find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
              std::string::npos);
    seen.insert(password.value());
    // Writes the password to the log on purpose. No service is running in this test, so the
    // redaction cannot depend on Apply having seen the password.
    LogInfo("test", "leak", "password " + password.value());
    EXPECT_EQ(logs.Text().find(password.value()), std::string::npos);
  }
  // A set drops duplicates, so 20 entries mean that no password came up twice.
  EXPECT_EQ(seen.size(), 20u);
}

TEST(RemoteAuthenticationTest, ResponseFollowsThePublishedRule) {
  // base64(sha256("secret" + "salt")) is "+E+cGL18Gh7VSVU1CYLFwnKdIA30qnkkcRTAWPuLgQ9="; the
  // response is base64(sha256(that + "challenge")).
  auto response = ComputeAuthenticationResponse("secret", "salt", "challenge");
  ASSERT_TRUE(response.ok());
  EXPECT_EQ(response.value(), "39cfhx7et2iyoMZvoQ6o3OPLNSKgtMmy48GQ7jnvsdE=");
  // Changing the last letter of the challenge, and then of the password, must each change the
  // response. A function that left one of them out would pass neither this nor the fixed value
  // above.
  EXPECT_NE(response.value(), ComputeAuthenticationResponse("secret", "salt", "challengf").value());
  EXPECT_NE(response.value(), ComputeAuthenticationResponse("secres", "salt", "challenge").value());
}

TEST_F(RemoteSessionTest, NoPasswordOrSecretReachesTheLog) {
  RawClient good(port), bad(port);
  const Json hello = Hello(good);
  ASSERT_TRUE(hello.is_object());
  const std::string salt = hello["d"]["authentication"]["salt"];
  ASSERT_TRUE(good.SendJson(IdentifyMessage(hello, kPassword)));
  ASSERT_EQ(good.ReadJson()["op"], 2);
  ASSERT_TRUE(Hello(bad).is_object());
  ASSERT_TRUE(bad.SendJson({{"op", 1}, {"d", {{"rpcVersion", 1}, {"authentication", "nope"}}}}));
  ExpectClosed(bad, 4009, "authentication failed");
  // Records that would carry them, written on purpose.
  auto digest = Sha256OfText(kPassword + salt);
  ASSERT_TRUE(digest.ok());
  const std::string secret = Base64Encode(digest.value());
  // The hash is written both in the message and as a field value, because redaction has to cover
  // both places.
  LogInfo("test", "probe", std::string(kPassword) + " " + secret, {{"value", secret}});
  // Stopping first means that the text read below also includes what the service logs while it
  // shuts down.
  control.Stop();
  const std::string text = logs.Text();
  EXPECT_EQ(text.find(kPassword), std::string::npos);
  EXPECT_EQ(text.find(secret), std::string::npos);
  // These last checks show that the log was really captured and that the marker took the place of
  // the secrets. Without them an empty log would pass the two searches above.
  EXPECT_NE(text.find("client_identified"), std::string::npos);
  EXPECT_NE(text.find("auth_failed"), std::string::npos);
  EXPECT_NE(text.find(std::string(kRedactedMarker)), std::string::npos);
}

}  // namespace
}  // namespace quarnelo::remote
