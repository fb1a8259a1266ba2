// Package quiescence: the scripts an administrator registers to quiesce
// applications around a backup's snapshot, and the runner a backup calls
// before the snapshot (RunPre) and after it (RunPost). This platform runs
// no scripts: its runner does nothing, and the service only keeps the
// store's list of scripts in order.
#pragma once

#include <memory>
#include <vector>

#include "common/backup/quiescence.h"
#include "common/errs/errors.h"
#include "common/slog/slog.h"
#include "common/sync/context.h"

namespace kelvo::agent::db {
class DB;
}

namespace kelvo::agent::quiescence {

namespace errs = kelvo::common::errs;
namespace slog = kelvo::common::slog;
namespace sync = kelvo::common::sync;

class QuiescenceRunner {
 public:
  virtual ~QuiescenceRunner() = default;
  virtual errs::Status RunPost(const sync::Context& ctx) = 0;
  virtual errs::Status RunPre(const sync::Context& ctx) = 0;
};

class Service {
 public:
  // db is the agent's store (not owned).
  Service(db::DB* db, const slog::Logger& logger);
  // Refreshes and reads the scripts (failures are logged), then returns
  // this platform's runner, which runs none of them.
  std::shared_ptr<QuiescenceRunner> NewRunner();
  errs::Result<std::vector<common::backup::QuiescenceScript>> Scripts();
  // Prunes the stored scripts with no keep list, which keeps them all.
  errs::Status RefreshScripts(const slog::Logger& logger);

 private:
  db::DB* db_;
  slog::Logger logger_;
};

std::unique_ptr<Service> NewService(db::DB* db, const slog::Logger& logger);

}  // namespace kelvo::agent::quiescence
