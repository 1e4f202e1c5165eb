// gcstringfmt.h - {fmt} formatting of a gcstring, for programs that use {fmt}.
//
// fmt::format("{:>8}", s) formats the text as a fmt::string_view of its bytes would be: width,
// fill, alignment and precision apply. Formatting reads the text where it lies and makes no
// block. Include this header and link {fmt} yourself (with CMake, fmt::fmt from
// find_package(fmt)); gcstring itself does not need it.
#pragma once

#include <fmt/format.h>

#include "gcstring.h"

template <>
struct fmt::formatter<gcstring> : fmt::formatter<fmt::string_view> {
  template <class Context>
  auto format(const gcstring& s, Context& context) const -> decltype(context.out()) {
    return fmt::formatter<fmt::string_view>::format(fmt::string_view(s.data(), s.size()), context);
  }
};
