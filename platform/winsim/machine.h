// The simulated Windows machine: one root directory that holds every piece of
// machine state (see docs/simulated-machine.md), the one mapper from Windows
// path texts to files under that root, and the machine's fault table.
//
// A process finds its machine once: the file kelvo-machine.conf beside the
// running executable names the root (one line), else the build's default
// (CMake option KELVO_MACHINE_ROOT). Tests construct a Machine with an
// explicit root instead.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errs/errors.h"
#include "platform/winsim/faults.h"

namespace kelvo::platform::winsim {

namespace errs = common::errs;

// The root named by kelvo-machine.conf in dir (relative to dir when the line
// is relative), else none.
std::optional<std::string> RootFromConf(const std::string& dir);

class Machine {
 public:
  // root need not exist yet (kelvo-sim init creates it).
  explicit Machine(std::string root);
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // The machine of this process, found once at first use.
  static std::shared_ptr<const Machine> Default();

  const std::string& Root() const { return root_; }
  // <root>/<rel>: the machine's own files (machine.json, registry.json, ...).
  std::string File(std::string_view rel) const;

  // The host path of a Windows path text:
  //   C:\ProgramData\..., C:\Program Files\..., C:\Windows\...  -> <root>/ProgramData/..., ...
  //   X:\...  (any other drive path)                             -> <root>/drives/X/...
  //   \\?\X:\... and \\.\X:\...                                   -> as X:\...
  //   \\.\pipe\NAME                                                -> <root>/pipes/<encoded NAME>
  // Separators may be \ or /; "." and ".." are resolved as Windows resolves
  // them (never above the drive's root). A text that is not a Windows path
  // (a POSIX path, a relative path) is returned unchanged. Volume GUID paths,
  // physical drives and UNC shares are refused for now.
  errs::Result<std::string> MapPath(std::string_view path) const;
  // The Windows text of a host path under the root's drive folders (the
  // reverse of MapPath), or none when the path is not in one.
  std::optional<std::string> WindowsPath(std::string_view hostPath) const;

  const FaultTable& Faults() const { return faults_; }

 private:
  std::string root_;
  FaultTable faults_;
};

// Whether text is a Windows path the mapper handles (drive or \\ form).
bool IsWindowsPath(std::string_view text);

// The longest path a Unix domain socket address can hold.
inline constexpr size_t kMaxSocketPath = 107;

}  // namespace kelvo::platform::winsim
