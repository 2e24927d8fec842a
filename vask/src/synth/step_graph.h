// The step-graph pool shared by the sessions of one synthesizer, and the
// runner that a generation's model-stepping loop goes through.
//
//   auto pool = std::make_shared<GraphPool>();      // one per synthesizer
//   Status s = with_step_graph(*pool, /*guided=*/false, [&] { return loop(); });
//
// The pool holds no graphs: nothing is stored in it or taken from it. An
// unguided generation takes its lock once and releases it at once before its
// loop runs; a guided one does not touch it.
#pragma once

#include <mutex>
#include <utility>

namespace vask {

class GraphPool {
 public:
  GraphPool() = default;
  GraphPool(const GraphPool&) = delete;
  GraphPool& operator=(const GraphPool&) = delete;

 private:
  template <class F>
  friend auto with_step_graph(GraphPool& pool, bool guided, F&& body) -> decltype(body());
  std::mutex mu_;
};

// Runs `body` on the calling thread and returns its result.
template <class F>
auto with_step_graph(GraphPool& pool, bool guided, F&& body) -> decltype(body()) {
  if (!guided) {
    std::lock_guard lock(pool.mu_);
  }
  return std::forward<F>(body)();
}

}  // namespace vask
