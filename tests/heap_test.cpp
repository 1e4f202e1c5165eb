#include "testing.h"
using namespace testing_support;
TEST_F(heaptest, Placeholder) { EXPECT_EQ(gcstate().capacity, 5000); }
