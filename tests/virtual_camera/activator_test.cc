// The activation object: its attribute store, and the media source it makes, keeps, shuts down
// and detaches.
#include "virtual_camera/source/media_source.h"

#include "camera_fixture.h"
#include "virtual_camera/source/server.h"

namespace quarnelo::virtual_camera::source {
namespace {

using test::FrameWriter;

// A fatal ASSERT needs a function that returns void, so a failed creation is only recorded here
// and the caller still receives the pointer.
ComPtr<IMFActivate> NewActivator() {
  ComPtr<IMFActivate> activator;
  EXPECT_EQ(CreateActivator(IID_IMFActivate, activator.PutVoid()), S_OK);
  return activator;
}

TEST(ActivatorTest, StartsWithTheAssociatedSourcesAttributeAlone) {
  ComPtr<IMFActivate> activator = NewActivator();
  UINT32 value = 0;
  EXPECT_EQ(activator->GetUINT32(MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, &value), S_OK);
  EXPECT_EQ(value, 1u);
  UINT32 count = 0;
  EXPECT_EQ(activator->GetCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(activator->ShutdownObject(), S_OK);  // nothing activated yet
  EXPECT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, nullptr), E_POINTER);
  // The activation slots follow IUnknown's three and the thirty attribute methods.
  void** table = *reinterpret_cast<void***>(activator.Get());
  using ShutdownObject = HRESULT (*)(IMFActivate*);
  // Slots 0 to 32 are the inherited methods, 33 is ActivateObject, so 3 + 30 + 1 = 34 is
  // ShutdownObject. Calling it through the raw table, with the object passed as the explicit first
  // argument, checks the binary layout that callers built elsewhere depend on, which the ordinary
  // C++ call above can't show.
  EXPECT_EQ(reinterpret_cast<ShutdownObject>(table[3 + 30 + 1])(activator.Get()), S_OK);
}

TEST(ActivatorTest, FailsWithoutTheFrameTextureAndSucceedsOnceItIsPublished) {
  // A shared memory object outlives its creator until it is unlinked, so the name is cleared
  // first; otherwise the first activation could find a texture.
  FrameWriter::RemoveLeftover();
  ComPtr<IMFActivate> activator = NewActivator();
  ComPtr<IMFMediaSourceEx> source;
  // 0x80070490 is Win32 error 0x490 (1168, ERROR_NOT_FOUND) as an HRESULT. The same activator is
  // used again below, which shows that a failed activation isn't remembered.
  EXPECT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, source.PutVoid()), MakeHresult(0x80070490));
  EXPECT_EQ(source.Get(), nullptr);

  // The writer lives to the end of the test, since the activation after DetachObject needs the
  // texture as well.
  FrameWriter writer(64, 36);
  ASSERT_TRUE(writer.ok());
  ASSERT_EQ(activator->SetUINT32(MF_MT_DEFAULT_STRIDE, 5), S_OK);  // set before activation: copied
  ASSERT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, source.PutVoid()), S_OK);
  ComPtr<IMFMediaSourceEx> again;
  ASSERT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, again.PutVoid()), S_OK);
  EXPECT_EQ(source.Get(), again.Get());
  // Once a source exists, the requested interface is looked up on it: a supported one succeeds, an
  // unsupported one gives E_NOINTERFACE.
  ComPtr<IMFGetService> other_interface;
  EXPECT_EQ(activator->ActivateObject(IID_IMFGetService, other_interface.PutVoid()), S_OK);
  void* none = nullptr;
  EXPECT_EQ(activator->ActivateObject(IID_IMFDXGIDeviceManager, &none), E_NOINTERFACE);

  ComPtr<IMFAttributes> attributes;
  ASSERT_EQ(source->GetSourceAttributes(attributes.Put()), S_OK);
  UINT32 value = 0;
  EXPECT_EQ(attributes->GetUINT32(MF_VIRTUALCAMERA_PROVIDE_ASSOCIATED_CAMERA_SOURCES, &value), S_OK);
  EXPECT_EQ(value, 1u);
  EXPECT_EQ(attributes->GetUINT32(MF_MT_DEFAULT_STRIDE, &value), S_OK);
  EXPECT_EQ(value, 5u);
  ComPtr<IMFSensorProfileCollection> profiles;
  // The test never set this collection on the activator, so it comes from the making of the source
  // and not from the copied attributes.
  ASSERT_EQ(attributes->GetUnknown(MF_DEVICEMFT_SENSORPROFILE_COLLECTION, IID_IMFSensorProfileCollection,
                                   profiles.PutVoid()),
            S_OK);
  EXPECT_EQ(profiles->GetProfileCount(), 1u);
  // The source's attributes are a snapshot taken at activation, not a view of the activator's
  // store.
  ASSERT_EQ(activator->SetUINT32(MF_MT_INTERLACE_MODE, 2), S_OK);  // after activation: not copied
  EXPECT_EQ(attributes->GetUINT32(MF_MT_INTERLACE_MODE, &value), MF_E_ATTRIBUTENOTFOUND);

  // Shut down: the same source comes back, shut down.
  ASSERT_EQ(activator->ShutdownObject(), S_OK);
  // ShutdownObject keeps the activator's hold on its source, so activation still answers S_OK; the
  // shutdown shows only when the source itself is called.
  ASSERT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, again.PutVoid()), S_OK);
  EXPECT_EQ(again.Get(), source.Get());
  ComPtr<IMFPresentationDescriptor> descriptor;
  EXPECT_EQ(again->CreatePresentationDescriptor(descriptor.Put()), MF_E_SHUTDOWN);

  // Detached: a fresh one.
  ASSERT_EQ(activator->DetachObject(), S_OK);
  ASSERT_EQ(activator->ActivateObject(IID_IMFMediaSourceEx, again.PutVoid()), S_OK);
  // `source` still holds the first object, so its address can't have been reused and unequal
  // pointers do mean a new source.
  EXPECT_NE(again.Get(), source.Get());
  EXPECT_EQ(again->CreatePresentationDescriptor(descriptor.Put()), S_OK);
  EXPECT_EQ(activator->ShutdownObject(), S_OK);
}

TEST(ActivatorTest, AnAlienOrShortObjectUnderTheNameIsRefusedWithoutMapping) {
  FrameWriter::RemoveLeftover();
  // Texture names and shm_open names differ in form: "Global\quarnelo-camera-test-model" is opened
  // below as "/quarnelo-camera-test-model".
  const std::string name = platform::SharedMemoryObjectName(FixedSharedFrameTextureName());
  struct Case {
    const char* name;
    std::size_t size;
    bool stamp_magic;
  };
  // ftruncate fills with zeros, so the "alien header" has the size but no valid header. The last
  // case has a genuine header, but 4000 x 4000 pixels of 4 bytes need 64,000,000 bytes and the
  // object has 8192.
  const Case cases[] = {{"empty", 0, false}, {"short", 100, false}, {"alien header", 8192, false},
                        {"header claiming more than the object holds", 8192, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // O_EXCL makes a leftover object fail the case instead of being probed in its place, so each
    // round must unlink the name at its end.
    const int fd = ::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(c.size)), 0);
    if (c.stamp_magic) {
      // A valid-looking header of a 4000 x 4000 picture in an object of 8 KiB.
      auto created = platform::SharedTexture::Create("Global\\quarnelo-camera-test-model", 4000, 4000);
      ASSERT_TRUE(created.ok());
      // The header is copied from a real texture, which leaves the object's size as the thing that
      // is wrong with it.
      std::vector<char> header(platform::kSharedTextureHeaderBytes);
      const int model = ::shm_open("/quarnelo-camera-test-model", O_RDONLY, 0);
      ASSERT_EQ(::pread(model, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
      ::close(model);
      (void)created->Unlink();
      ASSERT_EQ(::pwrite(fd, header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    }
    ::close(fd);
    SharedFrameFormat format;
    const HRESULT hr = ProbeSharedFrameFormat(&format);
    EXPECT_TRUE(Failed(hr));
    // A width of 0 shows that a refused header's claim, 4000 in the last case, doesn't reach the
    // caller.
    EXPECT_EQ(format.width, 0u);
    ::shm_unlink(name.c_str());
  }
}

}  // namespace
}  // namespace quarnelo::virtual_camera::source
