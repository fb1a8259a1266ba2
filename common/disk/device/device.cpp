#include "common/disk/device/device.h"

#include <memory>

namespace kelvo::common::disk::device {

namespace {

constexpr std::uint32_t kInvalidFunction = 1;
// STATUS_NOT_IMPLEMENTED.
constexpr std::uint32_t kStatusNotImplemented = 0xC0000002;

errs::Err notServed(std::string_view op) {
  return std::make_shared<errs::SysError>(kInvalidFunction, std::string(op), "Incorrect function.");
}

}  // namespace

// Volume files exist only where the machine serves them; a Devices without
// them refuses every file call as Windows refuses a call a device lacks.
errs::Result<FileInformation> Devices::GetFileInformationByHandle(Handle) {
  return std::unexpected(notServed("GetFileInformationByHandle"));
}
errs::Status Devices::SetEndOfFile(Handle, std::int64_t) { return std::unexpected(notServed("SetEndOfFile")); }
errs::Status Devices::SetFileValidData(Handle, std::int64_t) {
  return std::unexpected(notServed("SetFileValidData"));
}
errs::Status Devices::SetDeleteDisposition(Handle, bool) {
  return std::unexpected(notServed("SetFileInformationByHandle"));
}
errs::Result<std::uint32_t> Devices::GetFileAttributesW(const std::string&) {
  return std::unexpected(notServed("GetFileAttributesW"));
}
errs::Status Devices::SetFileAttributesW(const std::string&, std::uint32_t) {
  return std::unexpected(notServed("SetFileAttributesW"));
}
errs::Status Devices::CreateDirectoryW(const std::string&) { return std::unexpected(notServed("CreateDirectoryW")); }
errs::Status Devices::RemoveDirectoryW(const std::string&) { return std::unexpected(notServed("RemoveDirectoryW")); }
errs::Status Devices::DeleteFileW(const std::string&) { return std::unexpected(notServed("DeleteFileW")); }
errs::Status Devices::MoveFileExW(const std::string&, const std::string&, std::uint32_t) {
  return std::unexpected(notServed("MoveFileExW"));
}
errs::Result<std::vector<FindData>> Devices::FindFiles(const std::string&) {
  return std::unexpected(notServed("FindFirstFileW"));
}
std::uint32_t Devices::NtCreateFile(const std::string&, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                    std::uint32_t, Handle&) {
  return kStatusNotImplemented;
}
std::uint32_t Devices::RtlNtStatusToDosError(std::uint32_t status) {
  return status == 0 ? 0 : kInvalidFunction;
}
errs::Result<bool> Devices::PrivilegeEnabled(std::string_view) {
  return std::unexpected(notServed("GetTokenInformation"));
}
errs::Status Devices::AdjustPrivilege(std::string_view, bool) {
  return std::unexpected(notServed("AdjustTokenPrivileges"));
}

}  // namespace kelvo::common::disk::device
