// The status line that "systemctl status" shows, from the counts.
#include "service.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace kwol {
namespace {

// One counts object is changed step by step, so each expectation rests on the values set before
// it. The flag is false while trees are still being registered and true once that is done. The
// time zone is fixed first because the last text shows a time of day.
TEST(StatusText, SaysWhatIsRegisteredWhatWaitsAndWhenTheLastChangeCame) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  ServiceCounts c;
  c.trees = 2;
  c.underWay = "/srv/big";
  c.directories = 29968;
  // The tree under way is numbered one past those done: with 2 done it is tree 3.
  EXPECT_EQ(statusText(c, false),
            "registering: 2 trees done, tree 3 under way (/srv/big), 29968 directories watched, 0 "
            "changes waiting, 0 notifiers running, 0 notifiers failed since start, 0 queue "
            "overflows since start, no change seen yet");
  c.trees = 0;
  c.underWay = "/srv/www";
  c.directories = 1;
  EXPECT_EQ(statusText(c, false).rfind("registering: 0 trees done, tree 1 under way (/srv/www), "
                                       "1 directory watched, ",
                                       0),
            0u);
  c.underWay.clear();  // between two trees
  EXPECT_EQ(statusText(c, false).rfind("registering: 0 trees done, 1 directory watched, ", 0), 0u);

  c.trees = 1;
  c.directories = 3;
  c.waiting = 1;
  // Running first, then failed since start.
  c.notifiers = {2, 1};
  c.overflows = 1;
  c.lastChange = 1799054140;  // 2027-01-04 09:15:40 UTC
  EXPECT_EQ(statusText(c, true),
            "1 tree, 3 directories watched, 1 change waiting, 2 notifiers running, 1 notifier "
            "failed since start, 1 queue overflow since start, last change seen 2027-01-04 "
            "09:15:40");
}

}  // namespace
}  // namespace kwol
