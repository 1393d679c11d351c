#include "quarnelo-shell/shell_options.h"

#include <cstdio>

#include "quarnelo-shell/shell_json.h"

namespace quarnelo::shell {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<std::chrono::milliseconds> ParseOptionSeconds(std::string_view text) {
  const std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  if (!whole.empty()) {
    std::optional<std::uint64_t> parsed = ParseOptionCount(whole, kMaxOptionSeconds);
    if (!parsed) return std::nullopt;
    seconds = *parsed;
  }
  std::uint64_t millis = 0;
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    if (!IsDigit(fraction[i])) return std::nullopt;
    if (i < 3) millis = millis * 10 + static_cast<std::uint64_t>(fraction[i] - '0');
  }
  for (std::size_t i = fraction.size(); i < 3; ++i) millis *= 10;
  if (seconds == kMaxOptionSeconds && millis > 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 + millis));
}

std::optional<std::uint64_t> ParseOptionCount(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ConnectParse ParseConnectArguments(std::span<const char* const> arguments, ConnectOptions& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view option = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    if (option == "--shutdown") {
      options.shutdown = true;
    } else if (option == "--follow") {
      options.follow = true;
    } else if (option == "--workspace" && has_value) {
      options.workspace = arguments[++i];
    } else if ((option == "--watch" || option == "--timeout") && has_value) {
      std::optional<std::chrono::milliseconds> seconds = ParseOptionSeconds(arguments[++i]);
      if (!seconds) return ConnectParse::kUsage;
      (option == "--watch" ? options.watch : options.reply_timeout) = *seconds;
    } else if (option.starts_with("--")) {
      return ConnectParse::kUsage;
    } else {
      Result<control::v1::Request> request = ParseRequestJson(option);
      if (request.failed()) {
        std::fprintf(stderr, "quarnelo-shell: request %zu: %s (%s, %u)\n", options.requests.size() + 1,
                     request.error().message.c_str(), request.error().code.c_str(), request.error().win32);
        return ConnectParse::kBadRequest;
      }
      options.requests.push_back(std::move(request).value());
    }
  }
  return options.workspace.empty() ? ConnectParse::kUsage : ConnectParse::kParsed;
}

}  // namespace quarnelo::shell
