// Libraries that only some features need (the speech models' runtime, recording, document
// import) are opened when such a feature first runs, not at start, so a program that never
// records or imports never maps them. SharedLibrary opens one by its soname through the dynamic
// loader's own search, which follows the run path of the object this code is built into (the
// program, or the desktop library beside it in its install folder), and resolves the few
// functions its caller uses. A library that can't be had fails only the feature that needs it,
// with a text that names it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quill::util {

class SharedLibrary {
 public:
  // Opens `soname` ("libonnxruntime.so.1"); `what` names the library for people ("ONNX
  // Runtime"). Fails with "<what> isn't available: <the loader's reason>", for instance
  // "ONNX Runtime isn't available: libonnxruntime.so.1: cannot open shared object file: No such
  // file or directory". The library stays loaded for the life of the process.
  static std::expected<SharedLibrary, std::string> open(std::string_view what, const char* soname);

  // Sets `fn` to the library's function `name`, or to null (noted for complete()).
  template <class F>
  void resolve(F*& fn, const char* name) {
    fn = reinterpret_cast<F*>(symbol(name));
  }

  // Fails with "<what> isn't available: <soname> has no <name>, <name>" when a resolve() found
  // nothing.
  std::expected<void, std::string> complete() const;

 private:
  SharedLibrary(std::string what, std::string soname, void* handle)
      : what_(std::move(what)), soname_(std::move(soname)), handle_(handle) {}
  void* symbol(const char* name);

  std::string what_;
  std::string soname_;
  void* handle_ = nullptr;
  std::string missing_;
};

// The functions of one library as a table: opens it and lets `fill` (called with the library
// and the table) resolve them. Call it to initialise a function-local static, so the library is
// opened once, by whichever thread needs it first, and a failure is kept for the rest of the
// run.
template <class Table, class Fill>
std::expected<Table, std::string> load_functions(std::string_view what, const char* soname,
                                                 Fill&& fill) {
  auto library = SharedLibrary::open(what, soname);
  if (!library) return std::unexpected(library.error());
  Table table{};
  fill(*library, table);
  if (auto complete = library->complete(); !complete) return std::unexpected(complete.error());
  return table;
}

// For tests that show what a feature does without its library: from now on open() fails for
// `soname` as it does for a library that isn't installed. Only a process that has not loaded
// the library yet can show it.
void hide_shared_library_for_tests(const char* soname);

}  // namespace quill::util
