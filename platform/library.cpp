/*
 * Opens a shared library on first use and resolves symbols through the one handle.
 */
#include "platform/library.h"

#include <dlfcn.h>

namespace platform {

LazyLibrary::~LazyLibrary() {
  // dlclose may unload the code, so functions looked up must not be called after this.
  if (handle_ != nullptr) dlclose(handle_);
}

void* LazyLibrary::handle() {
  std::call_once(opened_, [this] { handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL); });
  return handle_;
}

bool LazyLibrary::isOpen() { return handle() != nullptr; }

void* LazyLibrary::symbol(const std::string& name) {
  void* h = handle();
  return h == nullptr ? nullptr : dlsym(h, name.c_str());
}

}  // namespace platform
