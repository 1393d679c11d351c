/*
 * Checks how an engine's runtime descriptor is written to disk, read back, refused when damaged
 * and removed by its owner. Every test gets a temporary folder of its own, and path_ lies in a
 * subfolder that does not exist yet, so publishing has to create it. Filled() supplies a complete
 * descriptor, which the tests publish, or turn into JSON to spoil one member at a time. Failures
 * are told apart by their error code, and mostly also by the message and the win32 value.
 */
#include "app/runtime_descriptor.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/crypto.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class RuntimeDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and it holds
    // the real folder name afterwards.
    char pattern[] = "/tmp/quarnelo-descriptor-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    path_ = (dir_ / "runtime" / "0123456789abcdef0123456789abcdef.engine.json").string();
  }
  void TearDown() override {
    // With an error code remove_all reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The instance id is the one field that tests vary, to tell which publish wrote the file they
  // find.
  static RuntimeDescriptor Filled(std::string instance = "11111111-2222-4333-8444-555555555555") {
    RuntimeDescriptor d;
    d.engine_instance_id = std::move(instance);
    d.pid = 4242;
    d.process_creation_time_100ns = 133800000000000000ULL;
    d.process_start_unix_ms = 1700000000000;
    d.workspace_id = "0123456789abcdef0123456789abcdef";
    d.pipe_name = "\\\\.\\pipe\\ZorviQuarnelo.0123456789abcdef0123456789abcdef.x.control";
    d.protocol_major = 1;
    d.protocol_minor = 19;
    d.engine_version = "0.1.0";
    // Publishing only encodes the bytes it finds here: 1 to 5 come out as "AQIDBAU=" in the
    // expected text below. Protecting a token is a separate step that comes before.
    d.session_token = {1, 2, 3, 4, 5};
    d.created_at_unix_ms = 1700000000123;
    return d;
  }

  // Reads in binary so that the comparison is byte for byte. A file that cannot be opened gives an
  // empty text.
  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(RuntimeDescriptorTest, PublishesTheExactFormatPrivately) {
  ASSERT_TRUE(PublishRuntimeDescriptor(path_, Filled()).ok());
  // Pins the whole layout: members sorted by name, two spaces of indentation and no line break at
  // the end.
  const std::string expected =
      "{\n"
      "  \"created_at_unix_ms\": 1700000000123,\n"
      "  \"engine_instance_id\": \"11111111-2222-4333-8444-555555555555\",\n"
      "  \"engine_version\": \"0.1.0\",\n"
      "  \"pid\": 4242,\n"
      "  \"pipe_name\": "
      "\"\\\\\\\\.\\\\pipe\\\\ZorviQuarnelo.0123456789abcdef0123456789abcdef.x.control\",\n"
      "  \"process_creation_time_100ns\": 133800000000000000,\n"
      "  \"process_start_unix_ms\": 1700000000000,\n"
      "  \"protocol_major\": 1,\n"
      "  \"protocol_minor\": 19,\n"
      "  \"schema_version\": 1,\n"
      "  \"session_token_dpapi_base64\": \"AQIDBAU=\",\n"
      "  \"workspace_id\": \"0123456789abcdef0123456789abcdef\"\n"
      "}";
  EXPECT_EQ(ReadAll(path_), expected);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // The mask drops the file type bits, leaving read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(RuntimeDescriptorTest, PublishingAgainReplacesTheFileAndLeavesNoTemporary) {
  ASSERT_TRUE(PublishRuntimeDescriptor(path_, Filled("first")).ok());
  ASSERT_TRUE(PublishRuntimeDescriptor(path_, Filled("second")).ok());
  Result<RuntimeDescriptor> read = ReadRuntimeDescriptor(path_);
  ASSERT_TRUE(read.ok()) << read.error().code;
  EXPECT_EQ(read->engine_instance_id, "second");
  EXPECT_EQ(read->session_token, (Bytes{1, 2, 3, 4, 5}));
  // The temporary is the target path plus ".tmp", the same name the next test blocks with a
  // folder.
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(RuntimeDescriptorTest, PublishFailuresLeaveThePublishedFile) {
  ASSERT_TRUE(PublishRuntimeDescriptor(path_, Filled("kept")).ok());
  fs::create_directory(path_ + ".tmp");  // the temporary cannot be opened as a file
  Status failed = PublishRuntimeDescriptor(path_, Filled("new"));
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error().code, "descriptor.open_temp");
  EXPECT_EQ(failed.error().message, "Could not create the runtime descriptor temporary file");
  EXPECT_EQ(failed.error().win32, 0u);
  // The failure came before the published file was touched, so the earlier descriptor is still
  // complete and readable.
  EXPECT_EQ(ReadRuntimeDescriptor(path_)->engine_instance_id, "kept");

  // A regular file stands where the parent folder would have to be, so the folder cannot be made.
  std::ofstream(dir_ / "plain") << "x";
  Status no_dir = PublishRuntimeDescriptor((dir_ / "plain" / "d.engine.json").string(), Filled());
  ASSERT_TRUE(no_dir.failed());
  EXPECT_EQ(no_dir.error().code, "descriptor.runtime_dir");
  EXPECT_EQ(no_dir.error().message, "Could not create the runtime directory");
  // This failure carries a system error number, unlike the temporary file's failure above, which
  // reports 0.
  EXPECT_NE(no_dir.error().win32, 0u);
}

TEST_F(RuntimeDescriptorTest, ProtectsTheTokenForTheCurrentUser) {
  RuntimeDescriptor d = Filled();
  const Bytes token(32, 0x5a);
  // The protected bytes replace the token inside the descriptor, while the plain one stays only
  // with the caller.
  ASSERT_TRUE(ProtectSessionToken(d, token).ok());
  EXPECT_NE(d.session_token, token);
  // Unprotecting needs the same entropy that protecting used, so whoever reads a descriptor has to
  // pass RuntimeDescriptorEntropy() as well.
  Result<Bytes> plain = DpapiUnprotect(d.session_token, AsBytes(RuntimeDescriptorEntropy()));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, token);
  EXPECT_EQ(RuntimeDescriptorEntropy().size(), 30u);
}

TEST_F(RuntimeDescriptorTest, ParseRefusesInRuleOrder) {
  const Json valid = Filled().ToJson();
  // Works on a copy, so each case differs from the valid descriptor in the named member alone.
  auto with = [&](const char* key, Json value) {
    Json copy = valid;
    copy[key] = std::move(value);
    return copy;
  };
  // Three members are wrong at once, and only the schema error may be reported. This shows that
  // the version is checked before the token and the field types.
  Json schema_first = with("schema_version", 2);
  schema_first["session_token_dpapi_base64"] = "abc";
  schema_first["pid"] = "text";
  struct Case {
    const char* name;
    Json value;
    const char* code;
    // Null where only the code is checked.
    const char* message;
  };
  // An absent value and a wrong type are different errors: pid 0 is "incomplete", while "4242" as
  // text and -1 are "malformed". Likewise "abc" fails as base64 for its three characters, whereas
  // "" decodes to no bytes and so counts as a missing token.
  const Case cases[] = {
      {"array", Json::array(), "descriptor.malformed",
       "The runtime descriptor is not a JSON object"},
      {"schema 2 before anything else", schema_first, "descriptor.schema_version",
       "The runtime descriptor uses an unsupported schema version"},
      {"token length not a multiple of 4", with("session_token_dpapi_base64", "abc"),
       "descriptor.token_encoding", "The runtime descriptor session token is not valid base64"},
      {"empty token", with("session_token_dpapi_base64", ""), "descriptor.incomplete",
       "The runtime descriptor is missing required fields"},
      {"pid 0", with("pid", 0), "descriptor.incomplete", nullptr},
      {"no pipe name", with("pipe_name", ""), "descriptor.incomplete", nullptr},
      {"no creation time", with("process_creation_time_100ns", 0), "descriptor.incomplete",
       nullptr},
      {"pid as text", with("pid", "4242"), "descriptor.malformed", nullptr},
      {"pid negative", with("pid", -1), "descriptor.malformed", nullptr},
      {"instance as number", with("engine_instance_id", 7), "descriptor.malformed", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<RuntimeDescriptor> parsed = ParseRuntimeDescriptor(c.value);
    ASSERT_TRUE(parsed.failed());
    EXPECT_EQ(parsed.error().code, c.code);
    if (c.message != nullptr) {
      EXPECT_EQ(parsed.error().message, c.message);
    }
    EXPECT_EQ(parsed.error().win32, 0u);
  }
  // Unchecked fields may be anything of their type.
  Json loose = with("protocol_major", 9);
  loose["engine_version"] = "";
  loose["created_at_unix_ms"] = -5;
  EXPECT_TRUE(ParseRuntimeDescriptor(loose).ok());
}

TEST_F(RuntimeDescriptorTest, ReadRefusesMissingAndNonJsonFiles) {
  // Not even the runtime folder exists at this point, and that must read as "not found" like a
  // missing file.
  Result<RuntimeDescriptor> missing = ReadRuntimeDescriptor(path_);
  ASSERT_TRUE(missing.failed());
  EXPECT_EQ(missing.error().code, "descriptor.not_found");
  EXPECT_EQ(missing.error().message, "No runtime descriptor is published for this workspace");
  EXPECT_EQ(missing.error().win32, 0u);
  // Nothing has been published in this test, so the folder has to be made by hand.
  fs::create_directories(fs::path(path_).parent_path());
  std::ofstream(path_) << "not json";
  Result<RuntimeDescriptor> garbage = ReadRuntimeDescriptor(path_);
  ASSERT_TRUE(garbage.failed());
  EXPECT_EQ(garbage.error().code, "descriptor.malformed");
  EXPECT_EQ(garbage.error().message, "The runtime descriptor is not valid JSON");
  EXPECT_EQ(garbage.error().win32, 0u);
}

TEST_F(RuntimeDescriptorTest, RemovesOnlyItsOwnDescriptor) {
  // Having nothing to remove counts as success, whatever the instance id.
  EXPECT_TRUE(RemoveRuntimeDescriptorIfOwned(path_, "anyone").ok());  // nothing published
  ASSERT_TRUE(PublishRuntimeDescriptor(path_, Filled("other-engine")).ok());
  // Ownership is decided by comparing the given id with the instance id inside the file. An engine
  // that shuts down late therefore cannot remove the descriptor of another one that has since
  // published at the same path.
  Status refused = RemoveRuntimeDescriptorIfOwned(path_, "this-engine");
  ASSERT_TRUE(refused.failed());
  EXPECT_EQ(refused.error().code, "descriptor.not_owned");
  EXPECT_EQ(refused.error().message,
            "The runtime descriptor belongs to a different engine instance");
  // A refusal must leave the file where it is, and the owner's call below then removes it.
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_TRUE(RemoveRuntimeDescriptorIfOwned(path_, "other-engine").ok());
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace quarnelo
