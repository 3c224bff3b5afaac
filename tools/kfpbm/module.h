// The filter module as kfpbm sees it: a shared library loaded at run time with dlopen,
// reached only through the entry table that VwGetRtns fills and the two data exports
// that describe it.
#ifndef KFPBM_MODULE_H
#define KFPBM_MODULE_H

#include <string>

#include "host/host.h"

namespace kfpbm {

// The entry points are the named members of VwEntries.
class Module : public VwEntries {
 public:
  // Loads the module at `path`; throws std::runtime_error with a user message on failure.
  explicit Module(const std::string& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // The module kfpbm was built or installed with: beside the program in the build folder,
  // or in its private library folder once installed.
  static std::string DefaultPath();

  const std::string& path() const { return path_; }
  std::string VersionText() const;  // the module's version text, "" when it has none
  std::string BuildStamp() const;   // "Mmm dd yyyy hh:mm:ss", "" when not answered

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace kfpbm

#endif
