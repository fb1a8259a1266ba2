// Compiled by scripts/check-windows.sh once per case: KELVO_MISUSE=0 uses
// every call as its rights allow and must compile; each other case makes
// one call on a handle opened without the right the call needs and must
// not compile. Cases 1 and 2 are the data folder's log append and the
// public copies' write as they once were, judged on handles that could not
// read the file's attributes.
#include "common/fs/rights_windows.h"

namespace w32 = kelvo::common::fs::win32;

#ifndef KELVO_MISUSE
#define KELVO_MISUSE 0
#endif

static_assert((w32::FileRights(GENERIC_READ) & (FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL)) ==
              (FILE_READ_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL));
static_assert((w32::FileRights(GENERIC_WRITE) & (FILE_WRITE_DATA | FILE_APPEND_DATA)) ==
              (FILE_WRITE_DATA | FILE_APPEND_DATA));
static_assert((w32::FileRights(GENERIC_WRITE) & (FILE_READ_ATTRIBUTES | READ_CONTROL | DELETE)) == READ_CONTROL);
static_assert((w32::FileRights(GENERIC_ALL) & (DELETE | WRITE_DAC)) == (DELETE | WRITE_DAC));

void misuse(HANDLE raw, BY_HANDLE_FILE_INFORMATION& info, char* buf, PSECURITY_DESCRIPTOR sd) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR got = nullptr;
  ULONG flags = 1;
#if KELVO_MISUSE == 0
  w32::Ref<FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL> append(raw);
  (void)w32::GetInformation(append, info);
  (void)w32::GetSecurity(append, OWNER_SECURITY_INFORMATION, &owner, &dacl, &got);
  (void)w32::Write(append, buf, 1, nullptr, nullptr);
  (void)w32::Flush(append);
  w32::Ref<GENERIC_WRITE | FILE_READ_ATTRIBUTES | READ_CONTROL> copy(raw);
  (void)w32::GetInformation(copy, info);
  (void)w32::SetEnd(copy, 0);
  w32::Ref<GENERIC_READ> read(raw);
  (void)w32::Read(read, buf, 1, nullptr, nullptr);
  (void)w32::ListFolder(read, FileFullDirectoryInfo, buf, 1);
  w32::Ref<DELETE | WRITE_DAC> change(raw);
  (void)w32::SetAccessList(change, sd);
  (void)w32::SetNameInformation(change, &flags, sizeof flags, static_cast<FILE_INFORMATION_CLASS>(64));
  (void)w32::SetDisposition(change, true);
  (void)w32::SetLinkInformation(w32::Ref<FILE_READ_ATTRIBUTES>(raw), &flags, sizeof flags);
#elif KELVO_MISUSE == 1
  (void)w32::GetInformation(w32::Ref<FILE_APPEND_DATA | READ_CONTROL>(raw), info);
#elif KELVO_MISUSE == 2
  (void)w32::GetInformation(w32::Ref<GENERIC_WRITE | READ_CONTROL>(raw), info);
#elif KELVO_MISUSE == 3
  (void)w32::GetSecurity(w32::Ref<FILE_READ_ATTRIBUTES>(raw), OWNER_SECURITY_INFORMATION, &owner, &dacl, &got);
#elif KELVO_MISUSE == 4
  (void)w32::SetAccessList(w32::Ref<READ_CONTROL>(raw), sd);
#elif KELVO_MISUSE == 5
  (void)w32::SetNameInformation(w32::Ref<GENERIC_WRITE>(raw), &flags, sizeof flags,
                                static_cast<FILE_INFORMATION_CLASS>(64));
#elif KELVO_MISUSE == 6
  (void)w32::SetDisposition(w32::Ref<FILE_READ_ATTRIBUTES | READ_CONTROL>(raw), true);
#elif KELVO_MISUSE == 7
  (void)w32::Read(w32::Ref<FILE_APPEND_DATA>(raw), buf, 1, nullptr, nullptr);
#elif KELVO_MISUSE == 8
  (void)w32::Write(w32::Ref<GENERIC_READ>(raw), buf, 1, nullptr, nullptr);
#elif KELVO_MISUSE == 9
  (void)w32::SetEnd(w32::Ref<FILE_APPEND_DATA>(raw), 0);
#elif KELVO_MISUSE == 10
  (void)w32::Flush(w32::Ref<GENERIC_READ>(raw));
#elif KELVO_MISUSE == 11
  (void)w32::ListFolder(w32::Ref<FILE_READ_ATTRIBUTES>(raw), FileFullDirectoryInfo, buf, 1);
#elif KELVO_MISUSE == 12
  (void)w32::Ref<READ_CONTROL>(raw).For<DELETE>();
#else
#error "no such case"
#endif
  (void)owner;
  (void)dacl;
  (void)got;
  (void)flags;
  (void)info;
  (void)buf;
  (void)sd;
}
