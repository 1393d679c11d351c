/*
 * Exercises the crypto helpers in two groups. The first checks stateless functions against fixed
 * values: random bytes, UUID text, digests, hex, Base64, constant-time comparison and wiping. The
 * second uses the ProtectionTest fixture, which points the configuration environment variables at
 * a fresh temporary folder, so DpapiProtect creates its key file there instead of in the real
 * user's configuration. Those tests share one pattern: a first protect call makes the key, the
 * test then alters the blob, key, folder or environment, and later calls must succeed or fail with
 * a given error code and errno value.
 */
#include "core/crypto.h"

#include <grp.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/fifo_watch.h"
#include "support/other_user.h"

namespace quarnelo {
namespace {

namespace fs = std::filesystem;

// Takes its length from the view, so a std::string holding zero bytes is copied whole, while a
// plain C string ends at its first zero byte.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison in the caller.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary that is destroyed at the end of the statement, which flushes and
// closes the file. The content is therefore written out by the time the function returns, even if
// the process then leaves through _exit.
void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Asking for zero bytes is a success with an empty result, not an error. Two 64-byte draws could
// match by chance only once in 2^512, so equality means the generator repeats itself.
TEST(RandomBytesTest, ZeroIsEmptyAndDrawsDiffer) {
  Result<Bytes> none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  Result<Bytes> a = RandomBytes(64);
  Result<Bytes> b = RandomBytes(64);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
}

TEST(NewUuidTest, VersionFourLowerCaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    Result<std::string> uuid = NewUuid();
    ASSERT_TRUE(uuid.ok());
    const std::string& u = *uuid;
    SCOPED_TRACE(u);
    // 32 hex digits plus 4 dashes make 36 characters. This check is fatal because the loop and the
    // fixed indexes below rely on the length.
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-');
      } else {
        EXPECT_NE(std::string_view("0123456789abcdef").find(u[k]), std::string_view::npos);
      }
    }
    // Index 14 opens the third group and carries the version digit. Index 19 opens the fourth
    // group, where the two top bits are fixed to 10, leaving 8, 9, a or b.
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos);
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Uses fixed bytes so that the overwritten bits can be seen exactly. Byte 6 keeps its low four
// bits and gets 4 on top: 0x06 becomes 46 and 0xff becomes 4f. Byte 8 keeps its low six bits and
// gets 10 on top: 0x08 becomes 88 and 0xff becomes bf.
TEST(NewUuidTest, TextOfGivenBytesSetsVersionAndVariant) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e,
        0x0f},
       "00010203-0405-4607-8809-0a0b0c0d0e0f"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UuidV4Text(c.bytes), c.text);
  }
}

TEST(DigestTest, KnownAnswers) {
  struct Case {
    const char* input;
    const char* sha1;
    const char* sha256;
  };
  // The third input is 56 bytes long. With the padding byte and the 8-byte length it needs 65
  // bytes, one more than a 64-byte block, so it covers padding that spills into a second block.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<Sha1Digest> sha1 = Sha1OfText(c.input);
    Result<Sha256Digest> sha256 = Sha256OfText(c.input);
    Result<std::string> hex = Sha256Hex(c.input);
    ASSERT_TRUE(sha1.ok() && sha256.ok() && hex.ok());
    EXPECT_EQ(HexEncode(*sha1), c.sha1);
    EXPECT_EQ(HexEncode(*sha256), c.sha256);
    // Sha256Hex must give the same text as encoding the raw digest, so both routes are held to one
    // expected value.
    EXPECT_EQ(*hex, c.sha256);
  }
}

TEST(HexTest, EncodeLowerDecodeEitherCase) {
  EXPECT_EQ(HexEncode(Bytes{0x00, 0xAB, 0xFF, 0x10}), "00abff10");
  EXPECT_EQ(HexEncode(Bytes{}), "");
  struct Case {
    const char* name;
    const char* text;
    std::optional<Bytes> expected;
  };
  // Empty text decodes to an engaged optional holding no bytes, which differs from the nullopt
  // used for bad text. The case "0 " has an even length, so it has to be refused for its space and
  // not for its length.
  const Case cases[] = {
      {"empty", "", Bytes{}},
      {"lower", "00abff", Bytes{0x00, 0xAB, 0xFF}},
      {"upper", "ABFF", Bytes{0xAB, 0xFF}},
      {"odd length", "abc", std::nullopt},
      {"non-hex", "0g", std::nullopt},
      {"space", "0 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexDecode(c.text), c.expected);
  }
}

TEST(Base64Test, RfcVectorsRoundTrip) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Base64Encode(B(plain)), encoded);
    EXPECT_EQ(Base64Decode(encoded), B(plain));
  }
  // Holds each byte value from 0 to 255 once. Its 256 bytes are 85 groups of three plus one left
  // over, so the encoding also ends in padding.
  const Bytes all = [] {
    Bytes b;
    for (int i = 0; i < 256; ++i) b.push_back(static_cast<std::uint8_t>(i));
    return b;
  }();
  EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64Test, RejectsMalformedText) {
  const char* cases[] = {
      "Zm9",        // length not a multiple of 4
      "=m9v",       // "=" first in the last group
      "Z=9v",       // "=" second in the last group
      "Zg==Zm9v",   // "=" in a group that is not the last
      "Zm=v",       // "=" before a data character
      "Zm9v\nZm9v", // line break
      "Zm9v Zm9",   // space
      "Zm9-",       // URL-safe alphabet is not standard
      "====",
  };
  // Failure is nullopt, never a partly decoded result. "Zm9v Zm9" is 8 characters long, so a
  // length check alone would let it through and the space itself must be refused.
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Base64Decode(text), std::nullopt);
  }
}

TEST(ConstantTimeEqualsTest, Table) {
  Bytes a(32, 0x5A);
  Bytes last = a;
  // The copies differ from the original by one bit at opposite ends: the last byte goes from 0x5A
  // to 0x5B and the first from 0x5A to 0xDA. A comparison that skipped either end, or ignored the
  // low or high bit, would be caught.
  last.back() ^= 1;
  Bytes first = a;
  first.front() ^= 0x80;
  // Compares with a separate copy, so equal content is what counts and not equal pointers.
  EXPECT_TRUE(ConstantTimeEquals(a.data(), Bytes(a).data(), 32));
  EXPECT_FALSE(ConstantTimeEquals(a.data(), last.data(), 32));
  EXPECT_FALSE(ConstantTimeEquals(a.data(), first.data(), 32));
  EXPECT_TRUE(ConstantTimeEquals(nullptr, nullptr, 0));
}

TEST(SecureWipeTest, ZeroesAndToleratesNull) {
  Bytes secret = B("session-token");
  SecureWipe(secret.data(), secret.size());
  // The wipe overwrites the 13 characters in place and leaves the vector's size alone.
  EXPECT_EQ(secret, Bytes(13, 0));
  // A null pointer must be tolerated even with a nonzero size, and a zero size with a valid
  // pointer.
  SecureWipe(nullptr, 10);
  SecureWipe(secret.data(), 0);
}

// Protection tests run against a private configuration folder.
class ProtectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array, and root_
    // can be set from it only after the call.
    char pattern[] = "/tmp/quarnelo-protect-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Both variables are saved before the first setenv, because one of the tests also changes
    // HOME.
    SaveEnv("XDG_CONFIG_HOME", saved_config_);
    SaveEnv("HOME", saved_home_);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    RestoreEnv("XDG_CONFIG_HOME", saved_config_);
    RestoreEnv("HOME", saved_home_);
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  // Copies the value into a string, since the pointer from getenv may stop being valid once the
  // environment changes. A variable that is not set leaves the slot empty, and RestoreEnv then
  // unsets it again instead of setting it to empty text.
  static void SaveEnv(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void RestoreEnv(const char* name, const std::optional<std::string>& slot) {
    if (slot) ::setenv(name, slot->c_str(), 1); else ::unsetenv(name);
  }
  fs::path KeyPath() const { return root_ / "ZorviQuarnelo" / "user-protection.key"; }

  fs::path root_;
  std::optional<std::string> saved_config_;
  std::optional<std::string> saved_home_;
};

TEST_F(ProtectionTest, RoundTripsAndCreatesAPrivateKey) {
  const Bytes token(32, 0x42);
  const Bytes entropy = B("runtime-descriptor-entropy");
  struct Case {
    const char* name;
    Bytes plaintext;
    Bytes entropy;
  };
  // Entropy and plaintext may each be empty. An empty plaintext still has to give a blob that
  // opens.
  const Case cases[] = {
      {"token with entropy", token, entropy},
      {"token without entropy", token, {}},
      {"empty plaintext", {}, entropy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> blob = DpapiProtect(c.plaintext, "Zorvi Quarnelo engine session token", c.entropy);
    ASSERT_TRUE(blob.ok()) << DescribeError(blob.error());
    Result<Bytes> plain = DpapiUnprotect(*blob, c.entropy);
    ASSERT_TRUE(plain.ok()) << DescribeError(plain.error());
    EXPECT_EQ(*plain, c.plaintext);
  }
  struct stat key_info {};
  ASSERT_EQ(::stat(KeyPath().c_str(), &key_info), 0);
  // The mask drops the file type bits, leaving the permissions. The key must be readable and
  // writable by its owner alone, and its folder closed to everyone else.
  EXPECT_EQ(key_info.st_mode & 0777, 0600u);
  EXPECT_EQ(key_info.st_size, 32);
  EXPECT_EQ(key_info.st_uid, ::geteuid());
  struct stat folder_info {};
  ASSERT_EQ(::stat(KeyPath().parent_path().c_str(), &folder_info), 0);
  EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
}

// Decrypts a blob with OpenSSL directly, following the documented layout, so the format stays
// what the shell and scripts implement on their own.
TEST_F(ProtectionTest, BlobFollowsTheDocumentedLayout) {
  const Bytes plaintext = B("0123456789abcdef0123456789abcdef");
  const Bytes entropy = B("bootstrap-entropy-21c");
  Result<Bytes> blob = DpapiProtect(plaintext, "desc", entropy);
  ASSERT_TRUE(blob.ok());
  const Bytes& b = *blob;
  // For the 4-byte description and 32-byte plaintext this is 70 bytes: magic 0-3, description
  // length 4-5, description 6-9, nonce 10-21, ciphertext 22-53, tag 54-69. A change to any of
  // these sizes moves the offsets used below.
  ASSERT_EQ(b.size(), 4 + 2 + 4 + 12 + plaintext.size() + 16);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "QPB1");
  // The description length is stored low byte first, so 4 is written as 4, 0.
  EXPECT_EQ(b[4], 4);
  EXPECT_EQ(b[5], 0);
  EXPECT_EQ(std::string(b.begin() + 6, b.begin() + 10), "desc");

  // Has to be read after the protect call above, which creates the key file on first use.
  const std::string key = ReadFile(KeyPath());
  // The authenticated data is the 10 header bytes before the nonce, followed by the caller's
  // entropy. The entropy is not stored in the blob, so whoever opens it must supply the same
  // bytes.
  Bytes aad(b.begin(), b.begin() + 10);
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // No nonce length is set because 12 bytes is the OpenSSL default for GCM.
  ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), b.data() + 10),
            1);
  int n = 0;
  // A null output buffer tells OpenSSL that these bytes are authenticated but not decrypted. They
  // must go in before the ciphertext.
  ASSERT_EQ(EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())), 1);
  Bytes out(plaintext.size());
  ASSERT_EQ(EVP_DecryptUpdate(ctx, out.data(), &n, b.data() + 22, static_cast<int>(out.size())), 1);
  Bytes tag(b.end() - 16, b.end());
  ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
  unsigned char final_block[16];
  // The tag is compared here, so only a result of 1 shows that header, entropy and ciphertext are
  // genuine. The earlier update calls return 1 even for altered data.
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx, final_block, &n), 1);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(out, plaintext);
}

TEST_F(ProtectionTest, AnyChangeOrWrongEntropyFailsWithBadMessage) {
  const Bytes entropy = B("entropy");
  Result<Bytes> made = DpapiProtect(Bytes(32, 7), "desc", entropy);
  ASSERT_TRUE(made.ok());
  const Bytes blob = *made;
  struct Case {
    const char* name;
    std::size_t flip_at;  // byte to change; npos for none
    Bytes blob_override;
    Bytes entropy;
  };
  // Marks cases that leave the bytes as they are; npos is larger than any index into the blob.
  const std::size_t none = std::string::npos;
  // The blob is again 70 bytes, so index 7 lies in the description, 12 in the nonce, 30 in the
  // ciphertext and 69 at the end of the tag. Flipping the lowest bit at index 4 turns the
  // description length from 4 into 5.
  const Case cases[] = {
      {"magic", 0, {}, entropy},
      {"description length", 4, {}, entropy},
      {"description", 7, {}, entropy},
      {"nonce", 12, {}, entropy},
      {"ciphertext", 30, {}, entropy},
      {"tag", blob.size() - 1, {}, entropy},
      {"wrong entropy", none, {}, B("entropY")},
      {"entropy missing", none, {}, {}},
      {"truncated", none, Bytes(blob.begin(), blob.end() - 1), entropy},
      {"too short for the header", none, B("QPB1"), entropy},
      {"empty", none, Bytes{0}, entropy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes input = c.blob_override.empty() ? blob : c.blob_override;
    if (c.flip_at != none) input[c.flip_at] ^= 0x01;
    Result<Bytes> plain = DpapiUnprotect(input, c.entropy);
    ASSERT_TRUE(plain.failed());
    // Code, message and errno are the same for each cause, so a caller cannot tell a damaged blob
    // from wrong entropy. The win32 field carries an errno value here.
    EXPECT_EQ(plain.error().code, "crypto.dpapi.unprotect");
    EXPECT_EQ(plain.error().message, "Could not unprotect data; it may belong to another user");
    EXPECT_EQ(plain.error().win32, static_cast<std::uint32_t>(EBADMSG));
  }
}

TEST_F(ProtectionTest, KeyFileProblemsFailUnprotectAndAreNeverOverwritten) {
  Result<Bytes> blob = DpapiProtect(Bytes(32, 1), "desc");
  ASSERT_TRUE(blob.ok());
  const std::string good_key = ReadFile(KeyPath());

  struct Case {
    const char* name;
    std::string content;  // empty: remove the key file
    mode_t mode;
    int expected_errno;
  };
  // Lengths of 31 and 33 sit on either side of the required 32. The last key has the right size
  // and mode, so it is accepted as a key and the failure comes later, when the blob does not
  // authenticate under it.
  const Case cases[] = {
      {"missing key", "", 0600, ENOENT},
      {"short key", std::string(31, 'k'), 0600, EINVAL},
      {"long key", std::string(33, 'k'), 0600, EINVAL},
      {"group-readable key", good_key, 0640, EACCES},
      {"world-readable key", good_key, 0604, EACCES},
      {"another user's key", std::string(32, 'x'), 0600, EBADMSG},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first means each case starts from a new one, without the mode or content
    // of the case before.
    fs::remove(KeyPath());
    if (!c.content.empty()) {
      WriteFile(KeyPath(), c.content);
      // Sets the mode explicitly because the mode of a newly created file depends on the umask.
      ASSERT_EQ(::chmod(KeyPath().c_str(), c.mode), 0);
    }
    Result<Bytes> plain = DpapiUnprotect(*blob);
    ASSERT_TRUE(plain.failed());
    EXPECT_EQ(plain.error().code, "crypto.dpapi.unprotect");
    EXPECT_EQ(plain.error().win32, static_cast<std::uint32_t>(c.expected_errno));
    // The other two errors are left out because protecting can work there: a missing key is
    // created on first use, and the well-formed foreign key is usable.
    if (c.expected_errno == EINVAL || c.expected_errno == EACCES) {
      // Protect refuses a bad key as well, and leaves it for the user to inspect.
      Result<Bytes> again = DpapiProtect(Bytes(1, 1), "desc");
      ASSERT_TRUE(again.failed());
      EXPECT_EQ(again.error().code, "crypto.dpapi.protect");
      EXPECT_EQ(again.error().win32, static_cast<std::uint32_t>(c.expected_errno));
      EXPECT_EQ(ReadFile(KeyPath()), c.content);
    }
  }
}

TEST_F(ProtectionTest, FallsBackToHomeConfigWhenXdgConfigHomeIsNotAbsolute) {
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
  ::setenv("HOME", root_.c_str(), 1);
  Result<Bytes> blob = DpapiProtect(Bytes(3, 3), "d");
  ASSERT_TRUE(blob.ok());
  EXPECT_TRUE(fs::exists(root_ / ".config" / "ZorviQuarnelo" / "user-protection.key"));
  // The relative path would be resolved against the working directory, so nothing may appear
  // there.
  EXPECT_FALSE(fs::exists("relative"));
  ::unsetenv("XDG_CONFIG_HOME");
  // With the variable unset, the lookup must reach the same key under HOME, or the blob would not
  // open.
  EXPECT_TRUE(DpapiUnprotect(*blob).ok());
}

// Whoever can change the key folder, or a folder above it, could put their own key (or a link to
// it, or a FIFO) under the key's name: such a folder is refused by name with the fix, and the key
// is read only when it is this user's regular file. Nothing may wait on a FIFO there.
TEST_F(ProtectionTest, KeyFolderAndKeyNameOthersCouldHoldAreRefused) {
  const std::string why_not = test::WhyNotRootForOtherUsers();
  // An empty reason means the root-only cases can run; otherwise the text is printed when such a
  // case is skipped.
  const bool root = why_not.empty();
  const test::OtherAccount other = test::OtherUser().value_or(test::OtherAccount{});
  // Another account's primary group, none of the runner's: a group shared with somebody else.
  const group* shared = ::getgrgid(other.gid);
  // Copied at once, as getgrgid returns storage that later group lookups may overwrite. A group
  // without an entry is shown by its number.
  const std::string shared_name = shared != nullptr ? shared->gr_name : "gid " + std::to_string(other.gid);
  const fs::path folder = KeyPath().parent_path();
  const fs::path theirs = root_ / "theirs.key";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool needs_root;
    std::uint32_t error;  // 0: protection works
    std::string why;
  };
  const auto chown_folder = [&](const fs::path& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(path.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  // Each text is a fragment to be found in the message. Some stop right after "(owner " because
  // the name that follows depends on who runs the tests.
  const Case cases[] = {
      {"key folder open to all", [&] { ::chmod(folder.c_str(), 0777); }, false, EPERM,
       folder.string() + " (owner "},
      {"key folder writable by a shared group", [&] { chown_folder(folder, 0, other.gid, 0770); },
       true, EPERM, "group " + shared_name + ", which is not yours alone, can write it; run `chmod go-w " +
                        folder.string() + "`"},
      {"key folder writable by root's own group", [&] { chown_folder(folder, 0, 0, 0770); }, true,
       0, ""},
      {"key folder of another user", [&] { chown_folder(folder, other.uid, other.gid, 0700); }, true,
       EPERM, folder.string() + " (owner " + other.name},
      {"a folder above open to all", [&] { ::chmod(root_.c_str(), 0777); }, false, EPERM,
       root_.string() + " (owner "},
      {"a FIFO at the key's name",
       [&] { fs::remove(KeyPath()); ASSERT_EQ(::mkfifo(KeyPath().c_str(), 0600), 0); }, false,
       EPERM, KeyPath().string() + " is not a regular file of yours"},
      {"a link at the key's name to another key",
       [&] {
         WriteFile(theirs, std::string(32, 't'));
         ::chmod(theirs.c_str(), 0600);
         // As root the target really belongs to another account. Otherwise it stays the runner's
         // own file, and the link must still be refused with ELOOP, so the case needs no root.
         if (root) {
           ASSERT_EQ(::chown(theirs.c_str(), other.uid, other.gid), 0);
         }
         fs::remove(KeyPath());
         fs::create_symlink(theirs, KeyPath());
       },
       false, ELOOP, KeyPath().string() + " is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) {
      std::cout << "skipped \"" << c.name << "\": " << why_not << "\n";
      continue;
    }
    std::error_code ignored;
    ::chmod(root_.c_str(), 0700);
    // Undoes the previous case: open permissions on root_, a changed folder, a FIFO or a link. The
    // protect call below then builds a new folder and key, and its success shows that a later
    // refusal comes from what arrange did.
    fs::remove_all(folder, ignored);
    fs::remove(theirs, ignored);
    Result<Bytes> blob = DpapiProtect(Bytes(32, 9), "desc");
    ASSERT_TRUE(blob.ok()) << blob.error().message;
    c.arrange();
    // Set up after arrange and before the two calls, so that both of them are covered.
    test::FifoWatch watch({KeyPath().string()});
    Result<Bytes> protected_again = DpapiProtect(Bytes(1, 1), "desc");
    Result<Bytes> plain = DpapiUnprotect(*blob);
    EXPECT_TRUE(watch.Opened().empty()) << "the FIFO at the key's name was opened";
    // In the permitted case the original key must still be in use, so the blob made before arrange
    // has to open.
    if (c.error == 0) {
      EXPECT_TRUE(protected_again.ok()) << protected_again.error().message;
      ASSERT_TRUE(plain.ok()) << plain.error().message;
      EXPECT_EQ(*plain, Bytes(32, 9));
      continue;
    }
    for (const auto& [result, code, sentence] :
         {std::tuple{&protected_again, "crypto.dpapi.protect",
                     "Could not protect data with the user protection key: "},
          {&plain, "crypto.dpapi.unprotect",
           "Could not unprotect data; it may belong to another user: "}}) {
      SCOPED_TRACE(code);
      EXPECT_TRUE(result->failed());
      // The error is read only from a failed result; an unexpected success has already been
      // recorded above.
      if (result->ok()) continue;
      EXPECT_EQ(result->error().code, code);
      EXPECT_EQ(result->error().win32, c.error);
      // Searching backwards from position 0 can match only at the start, so this checks that the
      // message begins with the sentence.
      EXPECT_EQ(result->error().message.rfind(sentence, 0), 0u) << result->error().message;
      EXPECT_NE(result->error().message.find(c.why), std::string::npos) << result->error().message;
    }
  }
  ::chmod(root_.c_str(), 0700);
}

// Several processes protecting at once with no key yet must all end up with the one key that
// won the race, so every blob opens afterwards.
TEST_F(ProtectionTest, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kChildren = 6;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each child protects 32 bytes of its own index, so the parent can tell whether a blob holds
      // the right data. The child leaves through _exit, which keeps it from running TearDown and
      // deleting the folder the others are using.
      Result<Bytes> blob = DpapiProtect(Bytes(32, static_cast<std::uint8_t>(i)), "race");
      if (blob.failed()) ::_exit(1);
      WriteFile(root_ / ("blob" + std::to_string(i)),
                std::string(blob->begin(), blob->end()));
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    // All children must have finished before the blobs are read and the key folder is counted.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    SCOPED_TRACE(i);
    const std::string blob = ReadFile(root_ / ("blob" + std::to_string(i)));
    // The std::string keeps its full length when converted, so zero bytes inside the blob survive.
    Result<Bytes> plain = DpapiUnprotect(B(blob));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, Bytes(32, static_cast<std::uint8_t>(i)));
  }
  std::size_t files = 0;
  // The blob files lie in root_, outside this folder, so the key should be its single entry.
  for (const auto& entry : fs::directory_iterator(KeyPath().parent_path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 1u);  // no temporary left behind
}

}  // namespace
}  // namespace quarnelo
