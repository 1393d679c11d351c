/*
 * Makes URLs fit for log records by cutting them at fixed delimiters, without decoding or
 * validating them.
 */
#include "core/url_redaction.h"

namespace quarnelo {

std::string RedactUrl(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t authority_begin = scheme_end + 3;
  const std::size_t authority_end = url.find('/', authority_begin);
  const std::string_view authority = url.substr(authority_begin, authority_end - authority_begin);
  // The last @ ends the user-info, so with "u:p@ss@host" the whole "u:p@ss@" goes and "host"
  // stays.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority_begin));
  out.append(url.substr(authority_begin + at + 1));
  return out;
}

}  // namespace quarnelo
