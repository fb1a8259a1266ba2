/*
 * Supplies backups with a runner whose two steps succeed at once, and prunes and reads the stored
 * quiescence scripts. NewRunner prunes first and then reads the ordered list; a failure of either
 * is logged, not returned, so it cannot deny the caller a runner. Scripts and RefreshScripts
 * return their errors with a message added.
 */
#include "agent/quiescence/quiescence.h"

#include "agent/db/db.h"
#include "common/db/sql.h"

namespace kelvo::agent::quiescence {

namespace {

class quiescenceRunner final : public QuiescenceRunner {
 public:
  errs::Status RunPost(const sync::Context&) override { return {}; }
  errs::Status RunPre(const sync::Context&) override { return {}; }
};

}  // namespace

Service::Service(db::DB* db, const slog::Logger& logger) : db_(db), logger_(logger.With("tag", "quiescence")) {}

std::unique_ptr<Service> NewService(db::DB* db, const slog::Logger& logger) {
  return std::make_unique<Service>(db, logger);
}

std::shared_ptr<QuiescenceRunner> Service::NewRunner() {
  if (auto st = RefreshScripts(logger_); !st) {
    logger_.Warn("Failed to refresh quiescence scripts for runner", st.error());
  }
  // ErrNoRows means that no scripts are registered, so it is kept out of the log. The list itself
  // is dropped, as the runner takes none.
  if (auto scripts = db_->OrderedQuiescenceScripts(); !scripts && !errs::Is(scripts.error(), common::db::ErrNoRows())) {
    logger_.Warn("Failed to retrieve ordered quiescence scripts for runner", scripts.error());
  }
  return std::make_shared<quiescenceRunner>();
}

errs::Result<std::vector<common::backup::QuiescenceScript>> Service::Scripts() {
  auto scripts = db_->QuiescenceScripts();
  if (!scripts) return std::unexpected(errs::WrapMessage("error getting quiescence scripts", scripts.error()));
  return scripts;
}

errs::Status Service::RefreshScripts(const slog::Logger&) {
  if (auto st = db_->PruneQuiescenceScripts(std::nullopt); !st) {
    return std::unexpected(errs::WrapMessage("error pruning quiescence scripts", st.error()));
  }
  return {};
}

}  // namespace kelvo::agent::quiescence
