#include "kfpbm/module.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "kfpbm/messages.h"

namespace kfpbm {
namespace {

// The errno whose C-locale text `text` is, 0 if none is.
int ErrorOfText(const std::string& text) {
  for (int e = 1; e < 256; ++e)
    if (text == std::strerror(e)) return e;
  return 0;
}

// dlerror's text in kfpbm's words. It reads "FILE: what", FILE being the module itself or
// a library the module needs, and "what" often ends in the system's text for an errno.
std::string LoadFailureText(const std::string& opened, const char* error) {
  std::string text = error != nullptr ? error : "";
  std::string file;
  if (size_t colon = text.find(": "); colon != std::string::npos) {
    file = text.substr(0, colon);
    text = text.substr(colon + 2);
  }
  std::string what;
  int e = 0;
  if (size_t colon = text.rfind(": "); colon != std::string::npos) e = ErrorOfText(text.substr(colon + 2));
  std::error_code ec;
  // The loader says a library of another machine is not there; a file that is there is one.
  if (e == ENOENT && (file.empty() || file == opened) && std::filesystem::is_regular_file(opened, ec))
    what = "it is not a library for this kind of machine";
  else if (e != 0)
    what = SystemText(e);
  else if (text == "invalid ELF header" || text == "file too short")
    what = "it is not a shared library";
  else if (text.rfind("wrong ELF class: ", 0) == 0)
    what = fmt::format("it is not a library for this kind of machine ({})", text.substr(17));
  else if (text.rfind("undefined symbol: ", 0) == 0)
    what = fmt::format("it uses {}, which no library it is linked with has", text.substr(18));
  else
    what = text.empty() ? "the system gave no reason" : text;
  if (file.empty() || file == opened) return what;
  return fmt::format("it needs {}, which cannot be loaded: {}", file, what);
}

}  // namespace

std::string Module::DefaultPath() {
  std::filesystem::path dir = ".";
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n > 0) dir = std::filesystem::path(std::string(buffer, static_cast<size_t>(n))).parent_path();
  // In the build folder the module lies beside kfpbm; installed, in kfpbm's private
  // library folder, at the same place relative to the program under any prefix.
  std::filesystem::path beside = dir / "libkf_pbm.so";
  if (std::filesystem::exists(beside)) return beside.string();
  return (dir / KFPBM_MODULE_DIR / "libkf_pbm.so").lexically_normal().string();
}

Module::Module(const std::string& path) : VwEntries{}, path_(path) {
  // A bare file name would send dlopen searching the library path; the user means a file.
  std::string open = path.find('/') == std::string::npos ? "./" + path : path;
  handle_ = dlopen(open.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr)
    throw std::runtime_error(
        fmt::format("cannot load the filter module {}: {}", path, LoadFailureText(open, dlerror())));
  auto getRtns = reinterpret_cast<VwGetRtnsFn>(dlsym(handle_, "VwGetRtns"));
  if (getRtns == nullptr) {
    dlclose(handle_);
    throw std::runtime_error(
        fmt::format("{} is not a filter module: it has no VwGetRtns entry point", path));
  }
  if (!VwLoadEntries(getRtns, this)) {
    dlclose(handle_);
    throw std::runtime_error(
        fmt::format("{} is not a usable filter module: its entry table has gaps", path));
  }
}

Module::~Module() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::string Module::VersionText() const {
  // The export holds a pointer to an empty string; the version text follows its NUL.
  auto* slot = static_cast<const char* const*>(dlsym(handle_, "version"));
  if (slot == nullptr || *slot == nullptr) return "";
  // It reads NAME=VERSION; the version is what a user wants to see.
  std::string text = *slot + 1;
  size_t equals = text.find('=');
  return equals == std::string::npos ? text : text.substr(equals + 1);
}

std::string Module::BuildStamp() const {
  char date[32] = {};
  char time[32] = {};
  if (GetInfo(date, kVwInfoBuildDate) != 1 || GetInfo(time, kVwInfoBuildTime) != 1) return "";
  date[sizeof date - 1] = time[sizeof time - 1] = 0;
  return fmt::format("{} {}", date, time);
}

}  // namespace kfpbm
