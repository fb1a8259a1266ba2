/*
 * Builds a counted native string, converted from a DOS path or borrowed from the caller's name,
 * and opens it with NtCreateFile.
 */
#include "common/fs/ntopen_windows.h"

namespace kelvo::common::fs::win32 {

NTSTATUS NtOpen(HANDLE& out, HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                ULONG options, ULONG share, PSECURITY_DESCRIPTOR sd) {
  UNICODE_STRING us{};
  bool converted = false;
  if (root == nullptr) {
    if (!::RtlDosPathNameToNtPathName_U(name.c_str(), &us, nullptr, nullptr)) return kStatusNameInvalid;
    converted = true;
  } else {
    us.Buffer = const_cast<PWSTR>(name.c_str());
    // Counted in bytes, without the terminator: L"log" gives 6.
    us.Length = us.MaximumLength = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  }
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &us, OBJ_CASE_INSENSITIVE, root, sd);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS st = ::NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
                                     disposition, options | FILE_COMPLETE_IF_OPLOCKED, nullptr, 0);
  // Only the converted string owns its buffer, which oa reaches through us until the open returns.
  if (converted) ::RtlFreeUnicodeString(&us);
  // On failure out keeps its old value.
  if (NT_SUCCESS(st)) out = h;
  return st;
}

}  // namespace kelvo::common::fs::win32
