// A second process on a store file, driven by agent_db_test:
//   lock <file>        holds an exclusive lock (rollback journal) or, on a
//                      file in write-ahead-log mode, an exclusive-mode write
//                      transaction; prints "locked" and keeps it until its
//                      standard input ends
//   ids <file> <n>     opens the store, prints "ready", waits for a line on
//                      standard input, then creates or retrieves the disk
//                      IDs of serials "serial-0" to "serial-<n-1>" and prints
//                      "<serial> <id>" per object
//   cramped <file> <n> opens the store while no file of this process may
//                      grow past n bytes (a file system short of space),
//                      prints the open's log lines, then "serial-0 <id>"
//                      as read from the store, or "open: <error>"
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "agent/db/db.h"

namespace {

int holdLock(const char* file) {
  sqlite3* c = nullptr;
  if (sqlite3_open(file, &c) != SQLITE_OK) return 2;
  const char* sql =
      "PRAGMA locking_mode = EXCLUSIVE;"
      "BEGIN EXCLUSIVE;"
      "CREATE TABLE IF NOT EXISTS lock_holder (x);"
      "INSERT INTO lock_holder VALUES (1);";
  char* err = nullptr;
  if (sqlite3_exec(c, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "lock: %s\n", err ? err : "?");
    return 3;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  sqlite3_exec(c, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(c);
  return 0;
}

int makeIDs(const char* file, int n) {
  using namespace kelvo;
  auto store = agent::db::DB::New(file, nullptr);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error()->Text().c_str());
    return 2;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::string line;
  std::getline(std::cin, line);
  for (int i = 0; i < n; ++i) {
    std::string serial = "serial-" + std::to_string(i);
    auto got = (*store)->CreateOrRetrieveDiskID(serial, "\\\\.\\PhysicalDrive" + std::to_string(i),
                                                common::id::NewDiskID);
    if (!got) {
      std::fprintf(stderr, "%s: %s\n", serial.c_str(), got.error()->Text().c_str());
      return 3;
    }
    std::printf("%s %s\n", serial.c_str(), got->ID.Text().c_str());
  }
  std::fflush(stdout);
  return (*store)->Close() ? 0 : 4;
}

int openCramped(const char* file, long long limit) {
  using namespace kelvo;
  // A write past the limit fails with EFBIG instead of ending the process.
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit rl{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
  auto w = std::make_shared<common::slog::StringWriter>();
  common::slog::SetDefaultHandler(common::slog::NewJSONHandler(w, {common::slog::LevelInfo}));
  auto store = agent::db::DB::New(file, nullptr);
  std::printf("%s", w->String().c_str());
  if (!store) {
    std::printf("open: %s\n", store.error()->Text().c_str());
    return 0;
  }
  auto id = (*store)->DiskIDBySerial("serial-0");
  std::printf("serial-0 %s\n", id ? id->Text().c_str() : id.error()->Text().c_str());
  std::fflush(stdout);
  return (*store)->Close() ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "lock") return holdLock(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "ids") return makeIDs(argv[2], std::stoi(argv[3]));
  if (argc == 4 && std::string(argv[1]) == "cramped") return openCramped(argv[2], std::stoll(argv[3]));
  std::fprintf(stderr, "usage: lock <file> | ids <file> <n> | cramped <file> <n>\n");
  return 1;
}
