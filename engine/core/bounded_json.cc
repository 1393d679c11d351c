#include "core/bounded_json.h"

#include <cstddef>
#include <string>

namespace quarnelo {
namespace {

using Json = nlohmann::json;

// The library's own builder behind a count of the open containers: the first container that
// would be level kMaxJsonDepth + 1 stops the parse before it is built. The library's callback
// parser would bound the depth as well, but it searches the parent container for discarded
// values at the end of every object, which makes an array of N objects cost N^2.
class DepthBoundedBuilder {
 public:
  explicit DepthBoundedBuilder(Json& root) : dom_(root, /*allow_exceptions_=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const std::string& text) {
    return dom_.number_float(value, text);
  }
  bool string(std::string& value) { return dom_.string(value); }
  bool binary(Json::binary_t& value) { return dom_.binary(value); }
  bool key(std::string& value) { return dom_.key(value); }
  bool start_object(std::size_t size) { return Open() && dom_.start_object(size); }
  bool end_object() {
    --open_;
    return dom_.end_object();
  }
  bool start_array(std::size_t size) { return Open() && dom_.start_array(size); }
  bool end_array() {
    --open_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& error) {
    return dom_.parse_error(position, token, error);
  }

 private:
  bool Open() {
    if (open_ == kMaxJsonDepth) return false;
    ++open_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int open_ = 0;  // containers started and not yet ended
};

}  // namespace

std::optional<nlohmann::json> ParseBoundedJson(std::string_view text) {
  Json value;
  DepthBoundedBuilder builder(value);
  // Strict: the whole text is one value. A handler's refusal or a syntax error ends the parse.
  if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json,
                       /*strict=*/true, /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace quarnelo
