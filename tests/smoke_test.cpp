/*
 * Concatenates two gcstrings and checks the streamed result.
 */
#include <gtest/gtest.h>
#include <sstream>
#include "heap/gcheap.h"
#include "string/gcstring.h"
TEST(smoke, joins) {
  gcinit(5000, 12000);
  {
    gcstring a("ab"), b("cd");
    gcstring c = a + b;
    std::ostringstream o; o << c;
    EXPECT_EQ(o.str(), "abcd");
  }
  // The inner block has already destroyed all three gcstrings.
  gcshutdown();
}
