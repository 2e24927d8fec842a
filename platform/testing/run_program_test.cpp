#include "platform/testing/run_program.h"

#include <gtest/gtest.h>

#include <iostream>

namespace platform::testing {
namespace {

TEST(LastLines, KeepsTheLastLinesWholeWithOrWithoutAFinalLineBreak) {
  struct Case {
    std::string text;
    size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"one\ntwo\nthree\n", 2, "two\nthree\n"},
      {"one\ntwo\nthree", 2, "two\nthree"},
      {"one\ntwo\nthree\n", 3, "one\ntwo\nthree\n"},
      {"one\ntwo\nthree\n", 9, "one\ntwo\nthree\n"},
      {"one\n\n\nfour\n", 3, "\n\nfour\n"},
      {"one\ntwo\n", 0, ""},
      {"", 4, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(lastLines(c.text, c.count), c.expected) << c.text;
}

// A program waited for in vain: its state says how it ended, or what its
// threads are doing, with the last lines of its standard error.
TEST(RunningProgram, StateTellsHowItEndedOrWhatItsThreadsAreDoing) {
  RunningProgram ended({"/bin/sh", "-c", "echo one >&2; echo two >&2; echo three >&2; kill -TERM $$"},
                       environmentWith({}, {}));
  ended.wait();
  EXPECT_EQ(ended.state(2),
            "it has ended: signal 15 (Terminated)\n"
            "the last lines of its standard error:\ntwo\nthree\n");

  RunningProgram exited({"/bin/sh", "-c", "exit 3"}, environmentWith({}, {}));
  exited.wait();
  EXPECT_EQ(exited.state(), "it has ended: exit status 3\nthe last lines of its standard error:\n");

  RunningProgram sleeping({"/bin/sleep", "60"}, environmentWith({}, {}));
  const std::string state = sleeping.state();
  EXPECT_TRUE(state.starts_with("it runs as pid " + std::to_string(sleeping.pid()) +
                                "; its threads:\n  " + std::to_string(sleeping.pid()) + " sleep "))
      << state;
  // Where gdb can attach, the stack of the one thread is there; otherwise
  // the state says why it is not.
  const std::string stacks = sleeping.threadStacks();
  if (stacks.starts_with("no stacks: ")) {
    std::cout << "no stacks here: " << stacks;
  } else {
    EXPECT_NE(stacks.find("Thread 1 "), std::string::npos) << stacks;
    EXPECT_NE(stacks.find("#0 "), std::string::npos) << stacks;
    EXPECT_NE(state.find("Thread 1 "), std::string::npos) << state;
  }
  EXPECT_TRUE(sleeping.running());  // gdb let it go on
}

}  // namespace
}  // namespace platform::testing
