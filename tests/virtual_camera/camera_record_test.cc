// The library's lookup of the frame texture's name in the camera record: believed only where the
// camera's user alone can have written it, and only when it names a frame texture.
#include "virtual_camera/source/camera_record.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "camera_fixture.h"
#include "platform/folder_rule.h"
#include "support/other_user.h"

namespace quarnelo::virtual_camera {
namespace {

using test::ScopedEnv;
using test::TempFolder;

constexpr char kName[] = "Global\\ZorviQuarnelo.VirtualCamera.Frame.0.0123456789abcdef0123456789abcdef";
// The three failures tell apart where a lookup ended: no record to be found, a record or folder
// whose owner, mode or link rules it out, and a record that may be read but whose content is
// unusable.
const source::HRESULT kNotFound = source::HresultFromWin32(source::kErrorFileNotFound);
const source::HRESULT kDenied = source::HresultFromWin32(source::kErrorAccessDenied);
const source::HRESULT kRefused = source::HresultFromWin32(31);  // ERROR_GEN_FAILURE

class CameraRecordTest : public ::testing::Test {
 protected:
  std::string Folder() const { return session_ + "/" + kCameraListSubfolder; }
  std::string Record() const { return Folder() + "/" + kMediaSourceClsidText + ".json"; }
  // The temporary stream is closed at the end of its statement, so the text is complete before the
  // mode is set. Mode 0600 is set whatever the umask, and a case then loosens just the part it is
  // about.
  void WriteRecord(const std::string& text) {
    std::filesystem::create_directories(Folder());
    std::ofstream(Record()) << text;
    ::chmod(Record().c_str(), 0600);
  }
  // The name is pasted in without JSON escaping, so callers pass each backslash already doubled.
  static std::string Frame(const std::string& name) { return R"({"pid":1,"frame":")" + name + R"("})"; }

  // The session folder inside one of the test's own, so that a folder above it can be opened up.
  static std::string MadeSession(const std::string& above) {
    // Static, because it runs in the initializer of `session_`, while the fixture is still being
    // built.
    const std::string session = above + "/session";
    EXPECT_EQ(::mkdir(session.c_str(), 0700), 0);
    return session;
  }

  // The order of these members matters: each is built from the ones before it, and destruction in
  // reverse restores the environment before the folders are removed.
  TempFolder above_;
  std::string session_ = MadeSession(above_.path());
  ScopedEnv xdg_{"XDG_RUNTIME_DIR", session_};
  // camera_fixture.h sets this variable to a fixed frame name for the whole test program; it is
  // overridden here so that the lookup goes through the record.
  ScopedEnv unfixed_{"QUARNELO_TEST_CAMERA_FRAME_NAME", ""};
};

TEST_F(CameraRecordTest, TheNameIsBelievedOnlyFromAPrivateRecord) {
  // Index 6 is the backslash after the six letters of "Global". It becomes two characters in the
  // file, which a JSON parser reads back as one.
  const std::string escaped = std::string(kName).replace(6, 1, "\\\\");  // the JSON text of kName
  // The two flags mark cases that depend on who runs the test: needs_root for files given to
  // another account, needs_private_group for a primary group that is the user's own.
  struct Case {
    const char* what;
    std::function<void()> arrange;
    source::HRESULT expected;
    bool needs_root = false;
    bool needs_private_group = false;
  };
  const bool group_private = platform::IsPrivateGroup(::getegid(), ::geteuid());
  // Another account, whose primary group is none of this user's: a group shared with somebody else.
  const bool other_users = quarnelo::test::WhyNotRootForOtherUsers().empty();
  // The empty account is only a placeholder: the cases that use `other` are marked needs_root and
  // are skipped when other_users is false.
  const quarnelo::test::OtherAccount other = quarnelo::test::OtherUser().value_or(quarnelo::test::OtherAccount{});
  const Case cases[] = {
      {"the engine's record", [&] { WriteRecord(Frame(escaped)); }, source::S_OK},
      {"no record", [] {}, kNotFound},
      {"no session folder", [&] { ::setenv("XDG_RUNTIME_DIR", "run/user", 1); }, kNotFound},
      {"a record others may write",
       [&] {
         WriteRecord(Frame(escaped));
         ::chmod(Record().c_str(), 0602);
       },
       kDenied},
      // The folder rule the engine follows: a group may write only when it is the user's own.
      {"a list folder the user's private group may write",
       [&] {
         WriteRecord(Frame(escaped));
         ::chmod(Folder().c_str(), 0770);
       },
       source::S_OK, false, true},
      {"a list folder a shared group may write",
       [&] {
         WriteRecord(Frame(escaped));
         // The owner stays as it was (-1) and only the group changes, so with the same 0770 as the
         // case above the shared group decides the refusal.
         ASSERT_EQ(::chown(Folder().c_str(), -1, other.gid), 0);
         ::chmod(Folder().c_str(), 0770);
       },
       kDenied, true},
      {"a folder above the session folder others may write",
       [&] {
         // The session folder itself is still 0700, but whoever can write the folder above could
         // rename it away and put another in its place.
         WriteRecord(Frame(escaped));
         ::chmod(above_.path().c_str(), 0777);
       },
       kDenied},
      {"a list folder others may write",
       [&] {
         WriteRecord(Frame(escaped));
         ::chmod(Folder().c_str(), 0777);
       },
       kDenied},
      {"a session folder others may write",
       [&] {
         WriteRecord(Frame(escaped));
         ::chmod(session_.c_str(), 0707);
       },
       kDenied},
      {"a record that is a link",
       [&] {
         WriteRecord("");
         // The empty record was written only to create the list folder; it makes way for a link of
         // the same name to a file with valid text.
         std::filesystem::remove(Record());
         std::ofstream(session_ + "/elsewhere") << Frame(escaped);
         std::filesystem::create_symlink(session_ + "/elsewhere", Record());
       },
       kDenied},
      {"a list folder that is a link",
       [&] {
         WriteRecord(Frame(escaped));
         // The record keeps its content and mode and can still be reached through the link, so the
         // link is the one difference from the accepted case.
         std::filesystem::rename(Folder(), session_ + "/cameras");
         std::filesystem::create_directory_symlink(session_ + "/cameras", Folder());
       },
       kDenied},
      {"another user's record",
       [&] {
         WriteRecord(Frame(escaped));
         // The mode stays 0600, so the refusal rests on the owner and not on who may write.
         ASSERT_EQ(::chown(Record().c_str(), other.uid, other.gid), 0);
       },
       kDenied, true},
      {"not JSON", [&] { WriteRecord("{\"frame\":"); }, kRefused},
      {"no frame", [&] { WriteRecord(R"({"pid":1})"); }, kRefused},
      {"a frame that is not text", [&] { WriteRecord(R"({"frame":7})"); }, kRefused},
      {"another object's name", [&] { WriteRecord(Frame("Global\\\\ZorviQuarnelo.preview.x")); }, kRefused},
      {"the stem alone", [&] { WriteRecord(Frame("Global\\\\ZorviQuarnelo.VirtualCamera.Frame.")); }, kRefused},
      {"a path below the stem",
       [&] { WriteRecord(Frame("Global\\\\ZorviQuarnelo.VirtualCamera.Frame.0/../x")); }, kRefused},
      {"a name too long", [&] { WriteRecord(Frame(escaped + std::string(100, 'a'))); }, kRefused},
      {"a record too large", [&] { WriteRecord(Frame(escaped) + std::string(64 * 1024, ' ')); }, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.needs_root && !other_users) || (c.needs_private_group && !group_private)) continue;
    // Sets the session folder afresh for each case and undoes the relative path that "no session
    // folder" puts in the variable.
    ScopedEnv xdg("XDG_RUNTIME_DIR", session_);
    c.arrange();
    // The old text shows that a failed lookup clears the caller's string instead of leaving it
    // alone.
    std::string name = "stale";
    EXPECT_EQ(source::PublishedFrameTextureName(&name), c.expected);
    EXPECT_EQ(name, c.expected == source::S_OK ? kName : "");
    ::chmod(session_.c_str(), 0700);
    ::chmod(above_.path().c_str(), 0700);
    // remove_all deletes a link and not what it leads to, so the renamed folder is removed
    // separately. Removing a path the case never made does nothing.
    std::filesystem::remove_all(session_ + "/ZorviQuarnelo");
    std::filesystem::remove_all(session_ + "/cameras");
    std::filesystem::remove(session_ + "/elsewhere");
  }
  EXPECT_EQ(source::PublishedFrameTextureName(nullptr), source::E_POINTER);
}

}  // namespace
}  // namespace quarnelo::virtual_camera
