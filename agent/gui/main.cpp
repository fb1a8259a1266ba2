// KelvoAgentGUI: the tray program.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include <string>
#include <vector>

#include "agent/gui/gui.h"

#ifndef KELVO_VERSION
#define KELVO_VERSION "1.34.3"
#endif

int main(int argc, char** argv) {
  // Interrupts are taken by one watcher thread, never by chance elsewhere.
#ifndef _WIN32
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = kelvo::agent::gui::Execute(KELVO_VERSION, args);
  // The process ends as a whole: no static object is torn down under the
  // threads that may still log.
  std::fflush(nullptr);
  std::_Exit(code);
}
