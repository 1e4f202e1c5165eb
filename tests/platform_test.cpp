#include "testing.h"
using namespace testing_support;
TEST_F(heaptest, Placeholderplatform) { EXPECT_EQ(gcstate().capacity, 5000); }
