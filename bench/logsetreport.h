// logsetreport.h - the report both set programs print, so that the set benchmark can check that
// they read the same lines and kept the same set. Standard C++ only: the peer includes it too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

// FNV-1a over every text of the set in the set's order, each followed by a newline: two sets
// ordered by the same byte comparison have the same sum exactly when they hold the same texts.
class logsetsum {
 public:
  void add(std::string_view text) {
    for (const char c : text) mix(static_cast<unsigned char>(c));
    mix('\n');
  }
  [[nodiscard]] std::uint64_t value() const { return sum_; }

 private:
  void mix(unsigned char byte) { sum_ = (sum_ ^ byte) * 0x100000001b3u; }
  std::uint64_t sum_ = 0xcbf29ce484222325u;
};

// Prints the three lines of the report:
//   lines 600000
//   distinct 700
//   sum 0123456789abcdef
inline void printlogset(std::uint64_t lines, std::uint64_t distinct, std::uint64_t sum) {
  std::printf("lines %llu\ndistinct %llu\nsum %016llx\n", static_cast<unsigned long long>(lines),
              static_cast<unsigned long long>(distinct), static_cast<unsigned long long>(sum));
}
