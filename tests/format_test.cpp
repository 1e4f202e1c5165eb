// format_test.cpp - a gcstring formatted through {fmt}, and through std::format where the
// standard library has it: as the string_view of its text would be, with no block made.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "gcstringfmt.h"
#include "testing.h"

using namespace testing_support;
using namespace std::string_literals;

#if defined(__cpp_lib_format)
#include <format>
#endif

class formattest : public heaptest {};

// Every pattern a string takes, on texts of every kind, gives what it gives the text's
// std::string_view, and formatting touches neither the heap nor the counts. The second argument,
// 6, is the width of the dynamic one; the other patterns leave it unused.
TEST_F(formattest, FormatsAsTheTextsViewWould) {
  const char* const texts[] = {"", "a", "hello", "\xE9t\xE9", "tab\there"};
  const char* const patterns[] = {"{}", "[{:>8}]", "[{:*<8}]", "[{:^9}]", "[{:.2}]", "[{:>{}}]"};
  for (const char* text : texts) {
    const gcstring s(text);
    const std::string_view view(text);
    for (const char* pattern : patterns) {
      SCOPED_TRACE(std::string(pattern) + " of \"" + text + "\"");
      const std::uint64_t calls = gcalloccalls();
      EXPECT_EQ(fmt::format(fmt::runtime(pattern), s, 6),
                fmt::format(fmt::runtime(pattern), view, 6));
      EXPECT_EQ(gcalloccalls(), calls);
      EXPECT_EQ(countof(s), 1);
#if defined(__cpp_lib_format)
      const int width = 6;
      EXPECT_EQ(std::vformat(pattern, std::make_format_args(s, width)),
                std::vformat(pattern, std::make_format_args(view, width)));
#endif
    }
  }
  EXPECT_EQ(fmt::format("{} and {:>6}|", gcstring("one"), gcstring("two")), "one and    two|");
}
