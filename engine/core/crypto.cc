/*
 * Protects data for one user, draws random bytes, and computes digests, hex, base64 and UUID text
 * on top of OpenSSL and the platform layer. Protection runs in one path: the user's key is loaded
 * from its file (and created first when protecting), AES-256-GCM seals or opens the blob, and the
 * key copy is wiped before the result is looked at. Both directions go through the same key loader
 * and cipher routine, so the blob layout and the authenticated bytes must be built identically in
 * each. Failures travel as Error values carrying a fixed code and message plus an errno or OpenSSL
 * number. The decoders report bad text as nullopt instead.
 */
#include "core/crypto.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/text.h"
#include "platform/directories.h"
#include "platform/folder_rule.h"
#include "platform/posix.h"
#include "platform/random.h"
#include "platform/user_dirs.h"

namespace quarnelo {
namespace {

constexpr std::string_view kProtectCode = "crypto.dpapi.protect";
constexpr std::string_view kProtectMessage =
    "Could not protect data with the user protection key";
constexpr std::string_view kUnprotectCode = "crypto.dpapi.unprotect";
constexpr std::string_view kUnprotectMessage =
    "Could not unprotect data; it may belong to another user";

// The first four bytes of a blob. DpapiUnprotect rejects anything that does not start with them,
// and its offsets 4 and 6 assume this length.
constexpr std::string_view kBlobMagic = "QPB1";
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
// The largest length that fits the blob's two-byte description field.
constexpr std::size_t kMaxDescriptionBytes = 0xFFFF;

const char kHexDigits[] = "0123456789abcdef";
const char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// OpenSSL's most recent error number as the 32-bit code of an Error; the queue is emptied so a
// later failure does not report this one.
std::uint32_t TakeOpenSslError() {
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  // unsigned long can be 64 bits wide, so the value is narrowed to fit the Error's 32-bit number.
  return static_cast<std::uint32_t>(code);
}

// Taking the number empties OpenSSL's error queue, so call this once per failure and before any
// other OpenSSL call on the thread.
Error OpenSslError(std::string_view code, std::string_view message) {
  return NtStatusError(TakeOpenSslError(), std::string(code), std::string(message));
}

// ---- Digests ----------------------------------------------------------------------------------

struct DigestCodes {
  // The name given to EVP_MD_fetch. Its digest size must agree with the N that Digest is
  // instantiated with.
  const char* algorithm;
  const char* open_code;
  const char* open_message;
  const char* create_code;
  const char* create_message;
  // There is no matching message field: Digest uses one fixed text for a failed update, whatever
  // the algorithm.
  const char* hash_code;
  const char* finish_code;
  const char* finish_message;
};

constexpr DigestCodes kSha1Codes{"SHA1",
                                 "crypto.sha1.open_provider",
                                 "Could not open the SHA-1 provider",
                                 "crypto.sha1.create",
                                 "Could not create the SHA-1 hash object",
                                 "crypto.sha1.hash_data",
                                 "crypto.sha1.finish",
                                 "Could not finalise the SHA-1 hash"};
constexpr DigestCodes kSha256Codes{"SHA256",
                                   "crypto.sha256.open_provider",
                                   "Could not open the SHA-256 provider",
                                   "crypto.sha256.create",
                                   "Could not create the SHA-256 hash object",
                                   "crypto.sha256.hash_data",
                                   "crypto.sha256.finish",
                                   "Could not finalise the SHA-256 hash"};

// EVP_MD_fetch hands out a reference that the caller must release. This deleter and the two below
// let unique_ptr do so on every early return.
struct MdDeleter {
  void operator()(EVP_MD* md) const { ::EVP_MD_free(md); }
};
struct MdContextDeleter {
  void operator()(EVP_MD_CTX* context) const { ::EVP_MD_CTX_free(context); }
};
struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { ::EVP_CIPHER_CTX_free(context); }
};

// Open, create, hash (skipped for empty input), finish: the first failing step names the Error.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> Digest(ByteSpan bytes, const DigestCodes& codes) {
  std::unique_ptr<EVP_MD, MdDeleter> md(::EVP_MD_fetch(nullptr, codes.algorithm, nullptr));
  if (!md) return OpenSslError(codes.open_code, codes.open_message);
  std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(::EVP_MD_CTX_new());
  // A failed allocation and a failed initialisation share the create code, since either way there
  // is no usable hash object.
  if (!context || ::EVP_DigestInit_ex2(context.get(), md.get(), nullptr) != 1) {
    return OpenSslError(codes.create_code, codes.create_message);
  }
  if (!bytes.empty() && ::EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
    return OpenSslError(codes.hash_code, "Could not hash the input");
  }
  std::array<std::uint8_t, N> digest{};
  unsigned int length = 0;
  // EVP_DigestFinal_ex writes the algorithm's full digest into the array before the length can be
  // compared, so N has to be that size already: 20 for SHA-1, 32 for SHA-256.
  if (::EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != N) {
    return OpenSslError(codes.finish_code, codes.finish_message);
  }
  return digest;
}

// ---- User protection key ----------------------------------------------------------------------

// "$XDG_CONFIG_HOME/ZorviQuarnelo", else "$HOME/.config/ZorviQuarnelo" (home from the password
// database when HOME is not absolute).
Result<std::string> KeyFolder(std::string_view code, std::string_view message) {
  // An empty string means the variable gave no usable absolute path, and the folder under the home
  // directory is used instead.
  std::string config = platform::AbsolutePathFromEnvironment("XDG_CONFIG_HOME");
  if (config.empty()) {
    Result<std::string> home = platform::HomeFolder(code, message);
    if (home.failed()) return std::move(home).error();
    config = *home + "/.config";
  }
  return config + "/ZorviQuarnelo";
}

// A problem of the key file itself, naming the file and the reason.
Error KeyFileError(std::uint32_t error_number, std::string_view code, std::string_view message,
                   const std::string& path) {
  std::string why;
  // The cases match the errno values that ReadKeyFile passes on or picks itself. Anything else
  // falls to the system's own text for the number.
  switch (error_number) {
    case ELOOP: why = path + " is a link, not a key file of your own"; break;
    case EPERM: why = path + " is not a regular file of yours"; break;
    case EACCES: why = path + " can be read by other users; run `chmod 600 " +
                       platform::ShellQuoted(path) + "`"; break;
    case EINVAL: why = path + " does not hold a " + std::to_string(kKeyBytes) + "-byte key"; break;
    default: why = path + ": " + FormatWin32Message(error_number); break;
  }
  return Win32Error(error_number, std::string(code), std::string(message) + ": " + why);
}

// Reads the key file through the guarded open, so that a FIFO there never holds the caller and a
// link never leads to somebody else's key; refuses one of the wrong size or readable by group or
// others. Failure: errno ENOENT when absent, ELOOP for a link, EPERM for anything but this user's
// regular file, EACCES for a lax mode, EINVAL for a wrong size; the message names the file.
Result<Bytes> ReadKeyFile(const std::string& path, std::string_view code,
                          std::string_view message) {
  struct stat info {};
  Result<platform::UniqueFd> fd =
      platform::OpenOwnRegularFileAt(AT_FDCWD, path, O_RDONLY, code, message, &info);
  // Only the error number of the inner failure is kept; the message is rebuilt so that it names
  // the file and the reason.
  if (fd.failed()) return KeyFileError(fd.error().win32, code, message, path);
  // Either read bit is enough to refuse the file: 0640 and 0604 both fail with EACCES, while 0600
  // passes.
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) return KeyFileError(EACCES, code, message, path);
  // Checked before reading, so a file of the wrong length is refused without its content entering
  // memory.
  if (info.st_size != static_cast<off_t>(kKeyBytes)) {
    return KeyFileError(EINVAL, code, message, path);
  }
  Result<std::string> content = platform::ReadToEnd(fd->get(), kKeyBytes, code, message);
  if (content.failed()) return KeyFileError(content.error().win32, code, message, path);
  // The size is tested again on the bytes actually read, because the file may have changed after
  // its metadata was taken.
  if (content->size() != kKeyBytes) {
    SecureWipe(content->data(), content->size());
    return KeyFileError(EINVAL, code, message, path);
  }
  Bytes key(content->begin(), content->end());
  // The string was only a stop on the way to the returned vector. It is wiped here so that one
  // copy of the key remains, which the caller must wipe.
  SecureWipe(content->data(), content->size());
  return key;
}

// Makes a fresh random key file unless one exists; a concurrent creator's key wins.
Status CreateKeyFileIfMissing(const std::string& path) {
  Result<Bytes> key = RandomBytes(kKeyBytes);
  if (key.failed()) return Win32Error(key.error().win32, std::string(kProtectCode),
                                      std::string(kProtectMessage));
  // A view into the key's own buffer, not a copy, so the wipe below has to wait until the file has
  // been written.
  const std::string_view content(reinterpret_cast<const char*>(key->data()), key->size());
  Result<bool> created =
      platform::CreateFileExclusively(path, content, 0600, kProtectCode, kProtectMessage);
  // Wiped before the result is checked, so the success and failure paths both leave no key bytes
  // behind. LoadUserKey reads the key back from the file.
  SecureWipe(key->data(), key->size());
  if (created.failed()) return KeyFileError(created.error().win32, kProtectCode, kProtectMessage, path);
  return {};
}

// The key folder must be one only this user can change, with every folder on the way: whoever
// could change it could put their own key (or a link to it, or a FIFO) under the key's name.
Result<Bytes> LoadUserKey(bool create, std::string_view code, std::string_view message) {
  // With create set, the folder is made if needed and a missing key is generated. Without it,
  // nothing is created, and a missing folder or key is an error.
  Result<std::string> folder = KeyFolder(code, message);
  if (folder.failed()) return std::move(folder).error();
  const std::string path = *folder + "/user-protection.key";
  // What a user who cannot fix a folder above it (root's, another user's) can do instead.
  constexpr std::string_view kElsewhere = "set XDG_CONFIG_HOME to a folder of your own";
  if (create) {
    QUARNELO_TRY(platform::MakeFolderOnlyUserCanChange(*folder, platform::FolderOwner::kThisUser,
                                                       code, message, kElsewhere));
    Result<Bytes> existing = ReadKeyFile(path, code, message);
    // Only ENOENT leads on to creating a key. Any other failure, such as a lax mode or a wrong
    // size, is returned as it is, because replacing the key would make every blob sealed with it
    // unreadable.
    if (existing.ok() || existing.error().win32 != ENOENT) return existing;
    QUARNELO_TRY(CreateKeyFileIfMissing(path));
  } else {
    QUARNELO_TRY(platform::CheckFolderOnlyUserCanChange(*folder, platform::FolderOwner::kThisUser,
                                                        code, message, kElsewhere));
  }
  // After a creation the key is read from disk rather than kept from memory. If two processes
  // create at once, both then use the one key that reached the file.
  return ReadKeyFile(path, code, message);
}

// ---- AES-256-GCM ------------------------------------------------------------------------------

// Encrypts or decrypts `in` into `out` (same length) with the key, nonce and additional data;
// on encryption writes the tag, on decryption checks it. False on any failure (for decryption:
// a wrong key, AAD or tag).
bool AesGcm(bool encrypt, const Bytes& key, ByteSpan nonce, ByteSpan aad, ByteSpan in,
            std::uint8_t* out, std::uint8_t* tag) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(::EVP_CIPHER_CTX_new());
  if (!context) return false;
  EVP_CIPHER_CTX* c = context.get();
  // The order matters: the cipher is chosen first without a key, then the nonce length is set, and
  // only then are key and nonce loaded. The -1 in the last call keeps the direction set by the
  // first.
  if (::EVP_CipherInit_ex(c, ::EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
      ::EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
      ::EVP_CipherInit_ex(c, nullptr, nullptr, key.data(), nonce.data(), -1) != 1) {
    return false;
  }
  int length = 0;
  // A null output pointer tells OpenSSL that these bytes are authenticated but not encrypted. They
  // must all be fed in before any of the data.
  if (!aad.empty() &&
      ::EVP_CipherUpdate(c, nullptr, &length, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  if (!in.empty() &&
      ::EVP_CipherUpdate(c, out, &length, in.data(), static_cast<int>(in.size())) != 1) {
    return false;
  }
  // The expected tag has to be in place before the final call, which is where decryption compares
  // it.
  if (!encrypt &&
      ::EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag) != 1) {
    return false;
  }
  // GCM adds no padding, so the final call writes no data here; the buffer only gives it a valid
  // place to point to.
  std::uint8_t final_block[16];
  // Until this succeeds on decryption, `out` holds plaintext that has not been authenticated. The
  // caller must discard it when the result is false.
  if (::EVP_CipherFinal_ex(c, final_block, &length) != 1) return false;
  // The tag exists only once encryption has been finalised, so it is fetched last.
  return !encrypt ||
         ::EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), tag) == 1;
}

Bytes Concatenate(ByteSpan first, ByteSpan second) {
  Bytes out(first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Maps a character to its 6-bit value, or -1 outside the alphabet: 'A' gives 0, '/' gives 63. '='
// is also -1, so Base64Decode handles it before the lookup.
const std::array<std::int8_t, 256>& Base64ReverseTable() {
  static const std::array<std::int8_t, 256> table = [] {
    std::array<std::int8_t, 256> t{};
    t.fill(-1);
    // The cast to unsigned char keeps the index in 0 to 255 where plain char is signed.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<std::int8_t>(i);
    return t;
  }();
  return table;
}

}  // namespace

Result<Bytes> DpapiProtect(ByteSpan plaintext, std::string_view description, ByteSpan entropy) {
  // The plaintext limit is the largest int, because AesGcm passes lengths to OpenSSL as int. Both
  // limits are tested before the key is loaded or created.
  if (description.size() > kMaxDescriptionBytes || plaintext.size() > 0x7FFFFFFF) {
    return Win32Error(EINVAL, std::string(kProtectCode), std::string(kProtectMessage));
  }
  Result<Bytes> key = LoadUserKey(/*create=*/true, kProtectCode, kProtectMessage);
  if (key.failed()) return std::move(key).error();
  // One allocation for the whole blob; the header is written before the nonce is drawn because
  // it is the first part of the authenticated data.
  Bytes blob;
  // Magic, length field, description, nonce, ciphertext and tag. A 5-byte description and 10-byte
  // plaintext give 4 + 2 + 5 + 12 + 10 + 16 = 49 bytes.
  blob.reserve(kBlobMagic.size() + 2 + description.size() + kNonceBytes + plaintext.size() +
               kTagBytes);
  blob.insert(blob.end(), kBlobMagic.begin(), kBlobMagic.end());
  // Low byte first: a 300-byte description (0x012C) is stored as 2C 01.
  const std::uint8_t length[2] = {static_cast<std::uint8_t>(description.size() & 0xFF),
                                  static_cast<std::uint8_t>(description.size() >> 8)};
  blob.insert(blob.end(), std::begin(length), std::end(length));
  blob.insert(blob.end(), description.begin(), description.end());
  // A separate copy of the header followed by the entropy, so it stays fixed while the blob grows.
  // DpapiUnprotect must rebuild exactly these bytes or the tag will not match.
  const Bytes aad = Concatenate(blob, entropy);
  // A fresh nonce is drawn for each call. Reusing one under the same key would break GCM's secrecy
  // and its authentication.
  Result<Bytes> nonce = RandomBytes(kNonceBytes);
  if (nonce.failed()) {
    SecureWipe(key->data(), key->size());
    return Win32Error(nonce.error().win32, std::string(kProtectCode), std::string(kProtectMessage));
  }
  const std::size_t header = blob.size();
  blob.insert(blob.end(), nonce->begin(), nonce->end());
  blob.resize(header + kNonceBytes + plaintext.size() + kTagBytes);
  // Taken after the last resize, so the pointer stays valid. With the 49-byte example the header
  // is 11 bytes, the ciphertext starts at 23 and the tag at 33.
  std::uint8_t* ciphertext = blob.data() + header + kNonceBytes;
  const bool sealed = AesGcm(true, *key, *nonce, aad, plaintext, ciphertext,
                             ciphertext + plaintext.size());
  SecureWipe(key->data(), key->size());
  if (!sealed) return OpenSslError(kProtectCode, kProtectMessage);
  return blob;
}

Result<Bytes> DpapiUnprotect(ByteSpan blob, ByteSpan entropy) {
  const auto malformed = [] {
    return Win32Error(EBADMSG, std::string(kUnprotectCode), std::string(kUnprotectMessage));
  };
  // The size of a blob with empty description and plaintext: 4 + 2 + 12 + 16 = 34. Passing this
  // test also makes the reads of bytes 4 and 5 valid.
  constexpr std::size_t kFixed = 4 + 2 + kNonceBytes + kTagBytes;
  if (blob.size() < kFixed || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin())) {
    return malformed();
  }
  const std::size_t description_size = blob[4] | (static_cast<std::size_t>(blob[5]) << 8);
  // Must come before text_size is computed, since that unsigned subtraction would wrap if the
  // stored length claimed more than the blob holds.
  if (blob.size() < kFixed + description_size) return malformed();
  const std::size_t header = 6 + description_size;
  const std::size_t text_size = blob.size() - kFixed - description_size;
  // The key is loaded only after the layout checks, so a malformed blob fails without touching the
  // file system. It is never created here, as a new key could not open an existing blob.
  Result<Bytes> key = LoadUserKey(/*create=*/false, kUnprotectCode, kUnprotectMessage);
  if (key.failed()) return std::move(key).error();
  // Copied because AesGcm takes a writable tag pointer, while the blob is a read-only view.
  Bytes tag(blob.end() - kTagBytes, blob.end());
  Bytes plaintext(text_size);
  const bool opened = AesGcm(false, *key, blob.subspan(header, kNonceBytes),
                             Concatenate(blob.first(header), entropy),
                             blob.subspan(header + kNonceBytes, text_size), plaintext.data(),
                             tag.data());
  SecureWipe(key->data(), key->size());
  // A wrong key, wrong entropy and altered bytes all give the same EBADMSG, as the tag check
  // cannot tell them apart. OpenSSL's queue is cleared since its number is not reported.
  if (!opened) {
    ::ERR_clear_error();
    SecureWipe(plaintext.data(), plaintext.size());
    return malformed();
  }
  return plaintext;
}

Result<Bytes> RandomBytes(std::size_t n) {
  if (n == 0) return Bytes();
  Bytes out(n);
  Status filled =
      platform::FillRandom(out.data(), n, "crypto.random", "Could not generate random bytes");
  if (filled.failed()) return std::move(filled).error();
  return out;
}

Result<std::string> NewUuid() {
  Result<Bytes> random = RandomBytes(16);
  if (random.failed()) return std::move(random).error();
  std::array<std::uint8_t, 16> bytes;
  std::copy(random->begin(), random->end(), bytes.begin());
  return UuidV4Text(bytes);
}

std::string UuidV4Text(std::array<std::uint8_t, 16> b) {
  // The high nibble of byte 6 becomes the version, 4: 0xFF turns into 0x4F.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become binary 10, the variant: 0xFF turns into 0xBF, so this digit
  // is 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens go in before these bytes, which groups the digits 8-4-4-4-12: 32 digits and 4
    // hyphens make the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[b[i] >> 4]);
    text.push_back(kDigits[b[i] & 0x0F]);
  }
  return text;
}

void SecureWipe(void* p, std::size_t n) {
  if (p != nullptr && n != 0) ::explicit_bzero(p, n);
}

Result<Sha1Digest> Sha1(ByteSpan bytes) { return Digest<20>(bytes, kSha1Codes); }
Result<Sha1Digest> Sha1OfText(std::string_view text) { return Sha1(AsBytes(text)); }
Result<Sha256Digest> Sha256(ByteSpan bytes) { return Digest<32>(bytes, kSha256Codes); }
Result<Sha256Digest> Sha256OfText(std::string_view text) { return Sha256(AsBytes(text)); }

Result<std::string> Sha256Hex(std::string_view text) {
  Result<Sha256Digest> digest = Sha256OfText(text);
  if (digest.failed()) return std::move(digest).error();
  return HexEncode(*digest);
}

std::string HexEncode(ByteSpan bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

std::optional<Bytes> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    // Tested before the shift, so a negative marker never reaches the output. Pairs already
    // decoded are dropped with `out`. For "4f", high is 4 and low is 15, giving 0x4F.
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((high << 4) | low));
  }
  return out;
}

std::string Base64Encode(ByteSpan bytes) {
  std::string out;
  // Rounds up to whole groups of three: 4 input bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form one 24-bit number, cut into four 6-bit indexes. "Man" is 0x4D616E, giving
    // 19, 22, 5 and 46, which is "TWFu".
    const std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += kBase64Alphabet[(v >> 6) & 0x3F];
    out += kBase64Alphabet[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The one or two bytes left over are placed at the top of the 24 bits, with zeros below. "M"
    // becomes "TQ==" and "Ma" becomes "TWE=".
    const std::uint32_t v = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kBase64Alphabet[v >> 18];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes();
  const auto& table = Base64ReverseTable();
  std::size_t padding = 0;
  // The text has at least four characters here, so looking at the second to last is in range.
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // "=" is accepted only as one of the final `padding` characters.
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t position = i + j;
      const char c = text[position];
      if (c == '=') {
        // In "TQ==" padding is 2, so positions 2 and 3 may be "=". In "TQ=A" the last character is
        // not "=", padding is 0, and the "=" at position 2 is refused.
        if (position < text.size() - padding) return std::nullopt;
        // Padding counts as six zero bits, which keeps the real bits aligned for the three bytes
        // taken out below.
        v <<= 6;
        continue;
      }
      const std::int8_t sextet = table[static_cast<unsigned char>(c)];
      if (sextet < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(sextet);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  // Each group adds three bytes, so those that came from padding are cut off: "TQ==" first gives
  // 4D 00 00, then just 4D.
  out.resize(out.size() - padding);
  return out;
}

bool ConstantTimeEquals(const void* a, const void* b, std::size_t n) {
  // Reading through volatile makes the compiler perform each load, so it cannot turn the loop into
  // one that stops at the first difference.
  const auto* x = static_cast<const volatile std::uint8_t*>(a);
  const auto* y = static_cast<const volatile std::uint8_t*>(b);
  std::uint8_t difference = 0;
  // A differing bit, once set, stays set through the OR, so the result is zero only if all n pairs
  // match.
  for (std::size_t i = 0; i < n; ++i) difference |= static_cast<std::uint8_t>(x[i] ^ y[i]);
  return difference == 0;
}

}  // namespace quarnelo
