// Not a check: says in the suite's output which row of the series table the
// expectations follow (scripts/test.sh prints it for each library linked).
#include <cstdio>

#include <gtest/gtest.h>

#include "fixtures.h"

TEST(Series, ReportsTheRowItApplies)
{
    std::printf("%s\n", fixtures::seriesReport().c_str());
}
