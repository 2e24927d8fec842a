/*
 * Tests lazy opening with a missing library and a real one, first use from several threads at
 * once, and a table that replaces a library in tests.
 */
#include "platform/library.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/testing/symbol_table.h"

namespace platform {
namespace {

using Answer = int();

TEST(LazyLibrary, AMissingLibraryGivesNoSymbols) {
  LazyLibrary missing("/System/Library/Frameworks/Nothing.framework/Nothing");
  // Makes the one attempt to open; the lookups below reuse its failure.
  EXPECT_FALSE(missing.isOpen());
  EXPECT_EQ(missing.symbol("platform_test_answer"), nullptr);
  EXPECT_EQ(lookup<Answer>(missing, "platform_test_answer"), nullptr);
}

TEST(LazyLibrary, FindsPlainCFunctionsAndNothingElse) {
  LazyLibrary library(PLATFORM_TEST_SYMBOLS);
  auto* answer = lookup<Answer>(library, "platform_test_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Null although the library did open: a missing symbol looks the same to the caller as a missing
  // library.
  EXPECT_EQ(library.symbol("platform_test_question"), nullptr);
}

TEST(LazyLibrary, FirstUseFromManyThreadsOpensOnce) {
  LazyLibrary library(PLATFORM_TEST_SYMBOLS);
  // Sized before the threads start, so each writes its own element and needs no lock.
  std::vector<void*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = library.symbol("platform_test_answer"); });
  }
  for (std::thread& t : threads) t.join();
  // Checked first, because eight null results would also be equal.
  ASSERT_NE(seen[0], nullptr);
  for (void* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(SymbolTable, StandsInForALibrary) {
  SymbolTable table;
  EXPECT_EQ(table.symbol("f"), nullptr);
  table.set<Answer>("f", [] { return 7; });
  EXPECT_EQ(lookup<Answer>(table, "f")(), 7);
}

}  // namespace
}  // namespace platform
