// Wire bytes written as text for the protocol tests' tables: lower-case hex pairs separated by
// single spaces ("0a 01 74"), the form the tables are written in and compared against.
//
// Thread-safety: stateless.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>

namespace quarnelo::test {

// The bytes of `hex`, whitespace-separated pairs. REQUIRES: every pair is valid hex (the tables
// are ours; a typo throws from std::stoi and fails the test).
inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  std::istringstream in(hex);
  std::string pair;
  while (in >> pair) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
  return bytes;
}

// `bytes` as lower-case hex pairs joined by single spaces ("" for no bytes).
inline std::string ToHex(const std::string& bytes) {
  std::string hex;
  char buffer[4];
  for (unsigned char byte : bytes) {
    std::snprintf(buffer, sizeof buffer, hex.empty() ? "%02x" : " %02x", byte);
    hex += buffer;
  }
  return hex;
}

}  // namespace quarnelo::test
