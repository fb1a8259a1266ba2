// Windows only: the one way the service opens its own files and folders
// (the data folder's items, the temporaries of its atomic writes), by the
// native call, so that no open waits for another open's opportunistic lock.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <string>

namespace kelvo::common::fs::win32 {

// The statuses the callers tell apart (ntstatus.h clashes with windows.h).
inline constexpr NTSTATUS kStatusNameCollision = static_cast<NTSTATUS>(0xC0000035L);
inline constexpr NTSTATUS kStatusNameInvalid = static_cast<NTSTATUS>(0xC0000033L);
inline constexpr NTSTATUS kStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022L);

// Opens name with NtCreateFile and FILE_COMPLETE_IF_OPLOCKED. An open that
// conflicts with another open's opportunistic lock otherwise waits until the
// lock's holder acknowledges the break, and a reader of another account need
// never acknowledge it: with the flag the open completes at once
// (STATUS_OPLOCK_BREAK_IN_PROGRESS, a success) and the break goes on without
// the caller. A read from such a handle would still wait for the break, so
// the caller bounds its reads. name is a path when root is null, else a
// name in the folder open as root (empty: the object open as root itself,
// opened again with access). SYNCHRONIZE is always asked. On success out
// holds the new handle.
NTSTATUS NtOpen(HANDLE& out, HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG disposition,
                ULONG options, ULONG share, PSECURITY_DESCRIPTOR sd = nullptr);

}  // namespace kelvo::common::fs::win32
