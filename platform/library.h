// Functions found by name at run time, in libraries that may be missing.
//
//   platform::LazyLibrary speech("/usr/lib/libexample.so");
//   using Fn = int(const char*);
//   if (auto* f = platform::lookup<Fn>(speech, "example_call")) f("x");
//
// A library is opened on its first use, once (a failed open is remembered
// and not tried again); symbols are looked up afresh at each use.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace platform {

class Library {
 public:
  virtual ~Library() = default;
  // The address of `name`, or null when the library cannot be opened or has
  // no such symbol.
  virtual void* symbol(const std::string& name) = 0;
};

// A function of type F (a plain function type) looked up in `library`.
template <class F>
F* lookup(Library& library, const std::string& name) {
  return reinterpret_cast<F*>(library.symbol(name));
}

// A shared library opened with dlopen (immediate binding) on first use. The
// first use is safe from several threads at once: the library is opened
// once, and no thread sees a partly made handle.
class LazyLibrary final : public Library {
 public:
  explicit LazyLibrary(std::string path) : path_(std::move(path)) {}
  ~LazyLibrary() override;
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // Whether the library is open (opening it on first use).
  bool isOpen();
  void* symbol(const std::string& name) override;

 private:
  void* handle();

  std::string path_;
  std::once_flag opened_;
  void* handle_ = nullptr;
};

}  // namespace platform
