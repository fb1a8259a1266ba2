# Run as a test (cmake -P): fails when the Windows code of the service's data
# folder opens a file or folder by a Win32 call that takes a path or reopens
# a handle. Those calls open without FILE_COMPLETE_IF_OPLOCKED, so another
# account's reader that holds an opportunistic lock and never acknowledges
# its break would hold the service there without a bound; every open goes
# through the one native open (common/fs/ntopen_windows.cpp) instead, which
# alone may call NtCreateFile.
#
# Variables: ROOT (the source tree), SOURCES (files below ROOT, joined with
# ","), WRAPPER (the file below ROOT that may call the native open).

string(REPLACE "," ";" sources "${SOURCES}")
# Path-opening and handle-reopening Win32 calls, and the C runtime's opens.
set(forbidden "CreateFile[AW2]?|ReOpenFile|MoveFile[A-Za-z]*|DeleteFile[AW]?|CopyFile[A-Za-z0-9]*|ReplaceFile[AW]?|CreateDirectory[A-Za-z]*|RemoveDirectory[AW]?|FindFirstFile[A-Za-z]*|CreateHardLink[AW]?|SetFileAttributes[AW]?|SetNamedSecurityInfo[AW]?|GetNamedSecurityInfo[AW]?|_wfopen|_wopen|fopen|_wsopen_s")
set(native "NtCreateFile|NtOpenFile|ZwCreateFile|ZwOpenFile")
set(found "")
foreach(rel IN LISTS sources)
  if(NOT EXISTS "${ROOT}/${rel}")
    string(APPEND found "\n  ${rel}: missing")
    continue()
  endif()
  file(STRINGS "${ROOT}/${rel}" lines)
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    # What a comment names is no call.
    string(REGEX REPLACE "//.*$" "" code "${line}")
    set(pattern "${forbidden}")
    if(NOT rel STREQUAL WRAPPER)
      string(APPEND pattern "|${native}")
    endif()
    if(code MATCHES "(^|[^A-Za-z0-9_])(${pattern})[ \t]*\\(")
      string(APPEND found "\n  ${rel}:${n}: ${CMAKE_MATCH_2}")
    endif()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "opens that may wait for another open's opportunistic lock; use the native open (fs::win32::NtOpen):${found}")
endif()
list(LENGTH sources count)
message(STATUS "${count} sources open only through the native open")
