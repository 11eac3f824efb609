/*
 * Opens a library through dlopen, looks up its functions and turns failures into a text that
 * starts with the caller's name for the library. A failed lookup doesn't stop the others: symbol()
 * gathers the missing names, and complete(), called after the last lookup, reports them together.
 * A process-wide set of hidden sonames, guarded by a mutex, lets open() refuse a library before
 * the loader is asked.
 */
#include "util/shared_library.h"

#include <mutex>
#include <set>

#include <dlfcn.h>
#include <fmt/format.h>

namespace quill::util {

namespace {

std::mutex g_hidden_mutex;
// The transparent std::less<> lets contains() take a string_view without building a string.
std::set<std::string, std::less<>> g_hidden;

bool hidden(std::string_view soname) {
  std::lock_guard lock(g_hidden_mutex);
  return g_hidden.contains(soname);
}

}  // namespace

std::expected<SharedLibrary, std::string> SharedLibrary::open(std::string_view what,
                                                              const char* soname) {
  if (hidden(soname))
    return std::unexpected(
        fmt::format("{} isn't available: {}: cannot open shared object file: hidden by the test",
                    what, soname));
  // dlerror() is per thread; clear what an earlier call left.
  (void)::dlerror();
  // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
  // keeps the library's symbols out of the lookups of libraries loaded later.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("{} isn't available: {}", what,
                                       why ? why : fmt::format("{} could not be loaded", soname)));
  }
  return SharedLibrary(std::string(what), soname, handle);
}

void* SharedLibrary::symbol(const char* name) {
  (void)::dlerror();
  void* found = ::dlsym(handle_, name);
  if (!found) {
    if (!missing_.empty()) missing_ += ", ";
    missing_ += name;
  }
  return found;
}

std::expected<void, std::string> SharedLibrary::complete() const {
  if (missing_.empty()) return {};
  return std::unexpected(fmt::format("{} isn't available: {} has no {}", what_, soname_, missing_));
}

void hide_shared_library_for_tests(const char* soname) {
  std::lock_guard lock(g_hidden_mutex);
  g_hidden.emplace(soname);
}

}  // namespace quill::util
