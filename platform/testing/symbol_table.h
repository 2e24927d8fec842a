// A library for tests, made of the symbols a test gives.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/library.h"

namespace platform {

// A library made of the given symbols; an empty table stands for
// a library that cannot be opened.
class SymbolTable final : public Library {
 public:
  // Adds or replaces a function.
  template <class F>
  void set(const std::string& name, F* function) {
    std::lock_guard lock(mu_);
    symbols_[name] = reinterpret_cast<void*>(function);
  }
  void* symbol(const std::string& name) override;

 private:
  std::mutex mu_;
  std::map<std::string, void*> symbols_;
};

}  // namespace platform
