// Version resources on Linux: the file is read from the simulated machine
// and its resource section parsed as Windows' version library does, so
// GetFileVersionInfoSize/GetFileVersionInfo fail with the same numbers
// (the fault table can make either fail: "GetFileVersionInfoSize",
// "GetFileVersionInfo", object: the path).
#include <fstream>
#include <sstream>

#include "common/fs/utf16.h"
#include "common/os/fileversion/fileversion_internal.h"
#include "common/os/fileversion/fileversion_posix.h"
#include "platform/winsim/win32_errors.h"

namespace kelvo::common::os::fileversion {

namespace winsim = platform::winsim;

namespace internal {

errs::Result<BlockValue> QueryBlock(const std::string& block, std::string_view subBlock) {
  auto name = fs::ToUTF16(subBlock);
  if (!name) return std::unexpected(winsim::Win32Error(winsim::kErrorInvalidParameter));
  auto v = WalkBlock(std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size()), *name);
  if (!v) return std::unexpected(winsim::Win32Error(winsim::kErrorResourceTypeNotFound));
  return *v;
}

}  // namespace internal

errs::Result<Info> NewOnMachine(const winsim::Machine& machine, const std::string& path) {
  auto fail = [](std::string what, errs::Err cause) {
    return std::unexpected(internal::Prefixed("failed to get VersionInfo", internal::Prefixed(std::move(what), cause)));
  };
  if (!fs::ValidUTF8(path)) {
    return fail("failed to convert image path to utf16", errs::Plain("invalid UTF-8 in path"));
  }
  const std::string sizeStep = "failed to get memory size for VersionInfo slice";
  if (auto f = machine.Faults().Check("GetFileVersionInfoSize", path)) return fail(sizeStep, f->AsError());
  auto host = machine.MapPath(path);
  if (!host) return fail(sizeStep, winsim::Win32Error(winsim::kErrorPathNotFound));
  std::ifstream in(*host, std::ios::binary);
  if (!in) return fail(sizeStep, winsim::Win32Error(winsim::kErrorFileNotFound));
  std::stringstream content;
  content << in.rdbuf();
  auto block = VersionResourceOfImage(content.str());
  if (!block) return fail(sizeStep, winsim::Win32Error(block.error()));
  if (auto f = machine.Faults().Check("GetFileVersionInfo", path)) {
    return fail("failed to get VersionInfo from windows", f->AsError());
  }
  return FromBlock(std::move(*block));
}

errs::Result<Info> New(const std::string& path) { return NewOnMachine(*winsim::Machine::Default(), path); }

}  // namespace kelvo::common::os::fileversion
