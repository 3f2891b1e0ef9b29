// The liveness that the watchdog is fed by: a thread stuck in one step is seen at the
// second check; waiting for work, or moving on, never is.
#include "common/health.hpp"

#include <gtest/gtest.h>

namespace kwol {
namespace {

TEST(Liveness, OnlyAThreadStuckInOneStepBetweenTwoChecksIsDead) {
  LivenessTable table;
  EXPECT_TRUE(table.allAlive()) << "no thread at all";
  LivenessTable::Slot& loop = table.enroll();
  LivenessTable::Slot& reader = table.enroll();
  EXPECT_TRUE(table.allAlive()) << "both wait for work";
  EXPECT_TRUE(table.allAlive()) << "waiting for ever is alive";

  LivenessTable::begin(loop);
  EXPECT_TRUE(table.allAlive()) << "a step begun since the last check";
  EXPECT_FALSE(table.allAlive()) << "the same step at the next check, with no beat";
  EXPECT_FALSE(table.allAlive()) << "still";
  LivenessTable::beat(loop);
  EXPECT_TRUE(table.allAlive()) << "a beat within the step";
  LivenessTable::end(loop);
  LivenessTable::begin(loop);
  EXPECT_TRUE(table.allAlive()) << "one step ended and the next begun";
  LivenessTable::end(loop);
  EXPECT_TRUE(table.allAlive());

  LivenessTable::begin(reader);
  (void)table.allAlive();
  EXPECT_FALSE(table.allAlive()) << "any one stuck thread is enough";
  LivenessTable::end(reader);
  EXPECT_TRUE(table.allAlive());
}

TEST(Liveness, TheProcessTableMarksTheCallingThreadsSteps) {
  LivenessTable& t = liveness::table();
  liveness::Step before;  // a thread without a slot marks nothing
  EXPECT_TRUE(t.allAlive());
  EXPECT_TRUE(t.allAlive());
  liveness::enroll();
  {
    liveness::Step busy;
    (void)t.allAlive();
    EXPECT_FALSE(t.allAlive());
    liveness::beat();
    EXPECT_TRUE(t.allAlive());
  }
  (void)t.allAlive();
  EXPECT_TRUE(t.allAlive());
}

}  // namespace
}  // namespace kwol
