#include <windows.h>

#include "common/cli/logging.h"

namespace kelvo::common::cli {

// The console shows the colour sequences only once virtual-terminal
// processing is on; a handle that is not a console (a pipe, a file) is left
// alone.
void EnableConsoleColors() {
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = ::GetStdHandle(which);
    DWORD mode = 0;
    if (h == INVALID_HANDLE_VALUE || h == nullptr || !::GetConsoleMode(h, &mode)) continue;
    ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

}  // namespace kelvo::common::cli
