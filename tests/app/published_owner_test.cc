// An owner published while another thread already reads it (run under ThreadSanitizer too):
// the reader sees nothing or the fully built object, never a half-built one.
#include "app/published_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace quarnelo {
namespace {

struct Component {
  explicit Component(std::string text) : name(std::move(text)) {}
  std::string name;
};

TEST(PublishedOwnerTest, ReadersSeeNothingOrTheWholeObject) {
  PublishedOwner<Component> owner;
  EXPECT_FALSE(owner);
  std::atomic<bool> seen{false};
  std::thread reader([&] {
    while (!seen) {
      if (Component* component = owner.get()) {
        EXPECT_EQ(component->name, "mixer");
        seen = true;
      }
    }
  });
  owner.Publish(std::make_unique<Component>("mixer"));
  reader.join();
  EXPECT_EQ(owner->name, "mixer");
  owner.Publish(std::make_unique<Component>("second"));
  EXPECT_EQ(owner.get()->name, "second");
  owner.Reset();
  EXPECT_EQ(owner.get(), nullptr);
}

}  // namespace
}  // namespace quarnelo
