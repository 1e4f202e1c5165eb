#include "testing.h"
using namespace testing_support;
TEST_F(heaptest, Placeholderlinepair) { EXPECT_EQ(gcstate().capacity, 5000); }
