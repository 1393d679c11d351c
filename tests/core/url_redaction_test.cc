#include "core/url_redaction.h"

#include <gtest/gtest.h>

namespace quarnelo {
namespace {

TEST(UrlRedactionTest, DropsUserInfoQueryAndFragment) {
  struct Case {
    std::string_view url;
    std::string_view logged;
  };
  const Case cases[] = {
      {"rtmp://ingest.example/live", "rtmp://ingest.example/live"},
      {"rtmp://ingest.example:1935/live?token=abc", "rtmp://ingest.example:1935/live"},
      {"rtmp://user:secret@ingest.example/live", "rtmp://ingest.example/live"},
      {"rtmp://user:p@ss@ingest.example/app/x?k=v#frag", "rtmp://ingest.example/app/x"},
      {"rtmp://ingest.example/live#frag", "rtmp://ingest.example/live"},
      {"rtmp://host/a@b", "rtmp://host/a@b"},  // "@" in the path is not user-info
      {"rtmp://user@host", "rtmp://host"},
      {"rtmp://host?x=1", "rtmp://host"},
      {"live/x?y=1", "live/x"},  // a path alone
      {"live", "live"},
      {"?only=query", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(RedactUrl(c.url), c.logged);
  }
}

}  // namespace
}  // namespace quarnelo
