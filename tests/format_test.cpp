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

// Every specification a string takes, on texts of every kind, gives what it gives the text's
// std::string_view, and formatting touches neither the heap nor the counts.
TEST_F(formattest, FormatsAsTheTextsViewWould) {
  const char* const texts[] = {"", "a", "hello", "\xE9t\xE9", "tab\there"};
  const char* const specs[] = {"{}", "[{:>8}]", "[{:*<8}]", "[{:^9}]", "[{:.2}]", "[{:>{}}]"};
  for (const char* text : texts) {
    const gcstring s(text);
    const std::string_view view(text);
    for (const char* spec : specs) {
      SCOPED_TRACE(std::string(spec) + " of \"" + text + "\"");
      const std::uint64_t calls = gcalloccalls();
      const std::string want = std::string_view(spec) == "[{:>{}}]"
                                   ? fmt::format(fmt::runtime(spec), view, 6)
                                   : fmt::format(fmt::runtime(spec), view);
      const std::string got = std::string_view(spec) == "[{:>{}}]"
                                  ? fmt::format(fmt::runtime(spec), s, 6)
                                  : fmt::format(fmt::runtime(spec), s);
      EXPECT_EQ(got, want);
      EXPECT_EQ(gcalloccalls(), calls);
      EXPECT_EQ(countof(s), 1);
#if defined(__cpp_lib_format)
      if (std::string_view(spec) != "[{:>{}}]")
        EXPECT_EQ(std::vformat(spec, std::make_format_args(s)),
                  std::vformat(spec, std::make_format_args(view)));
#endif
    }
  }
  EXPECT_EQ(fmt::format("{} and {:>6}|", gcstring("one"), gcstring("two")), "one and    two|");
}
