#include "agent/db/db.h"

#include <fmt/format.h>

namespace kelvo::agent::db {

namespace schema = common::db::schema;

// ---- schema ----

const std::string_view kInitialSchema = R"sql(
BEGIN;
CREATE TABLE IF NOT EXISTS config (
  key TEXT NOT NULL PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS volume (
  volume_id TEXT PRIMARY KEY,
  volume_guid TEXT NOT NULL,
  pretty_name TEXT,
  tracking_id TEXT,
  last_prefix_hash TEXT,
  volume_size_bytes INTEGER NOT NULL,
  finalizing_tracking_id TEXT,
  boot_id TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS disk (
  disk_id TEXT PRIMARY KEY,
  serial TEXT NOT NULL,
  pretty_name TEXT
);
CREATE TABLE IF NOT EXISTS partition (
  partition_id TEXT PRIMARY KEY,
  physical_disk INTEGER NOT NULL,
  start_byte INTEGER NOT NULL,
  disk_serial TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS volume_extent (
  extent_id TEXT PRIMARY KEY,
  volume_id TEXT NOT NULL,
  partition_id TEXT,
  disk_id TEXT,
  backing_kind TEXT NOT NULL,
  volume_offset_bytes INTEGER NOT NULL,
  backing_offset_bytes INTEGER NOT NULL,
  extent_size_bytes INTEGER NOT NULL,
  extent_order INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS shadow_copy (
  shadow_copy_id TEXT NOT NULL PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS quiescence_script (
  quiescence_script_id TEXT PRIMARY KEY,
  script_path TEXT NOT NULL
);
COMMIT;
)sql";

namespace {

errs::Status batch(common::db::Tx& tx, std::string_view statements) {
  if (auto r = tx.Exec(statements); !r) return std::unexpected(r.error());
  return {};
}

// The steps are named after these functions: the names are stored in every
// database, so a function is never renamed.
errs::Status migrate2(common::db::Tx& tx) {
  return batch(tx,
               "ALTER TABLE disk DROP COLUMN raw_device;"
               "DELETE FROM disk;"
               "ALTER TABLE disk ADD COLUMN serial TEXT NOT NULL");
}
errs::Status migrate3(common::db::Tx& tx) { return batch(tx, "ALTER TABLE volume ADD COLUMN tracking_id TEXT"); }
errs::Status migrate4(common::db::Tx& tx) {
  return batch(tx, "CREATE TABLE IF NOT EXISTS shadow_copy (shadow_copy_id TEXT NOT NULL PRIMARY KEY)");
}
errs::Status migrate5(common::db::Tx& tx) {
  return batch(tx, "ALTER TABLE volume ADD COLUMN volume_size_bytes INTEGER NOT NULL DEFAULT 0");
}
errs::Status migrate6(common::db::Tx& tx) {
  return batch(tx, "ALTER TABLE partition ADD COLUMN disk_serial TEXT DEFAULT ''");
}
errs::Status addLastPrefixHash(common::db::Tx& tx) {
  return batch(tx, "ALTER TABLE volume ADD COLUMN last_prefix_hash TEXT");
}
errs::Status addExtents(common::db::Tx& tx) {
  return batch(tx,
               "CREATE TABLE IF NOT EXISTS volume_extent ("
               "extent_id TEXT PRIMARY KEY, "
               "volume_id TEXT NOT NULL, "
               "partition_id TEXT NOT NULL, "
               "extent_offset_bytes INTEGER NOT NULL, "
               "extent_size_bytes INTEGER NOT NULL, "
               "extent_order INTEGER NOT NULL)");
}
errs::Status recreateExtents(common::db::Tx& tx) {
  return batch(tx,
               "DROP TABLE IF EXISTS volume_extent;"
               "CREATE TABLE volume_extent ("
               "extent_id TEXT PRIMARY KEY, "
               "volume_id TEXT NOT NULL, "
               "partition_id TEXT, "
               "disk_id TEXT, "
               "backing_kind TEXT NOT NULL, "
               "volume_offset_bytes INTEGER NOT NULL, "
               "backing_offset_bytes INTEGER NOT NULL, "
               "extent_size_bytes INTEGER NOT NULL, "
               "extent_order INTEGER NOT NULL)");
}
errs::Status addQuiescenceTable(common::db::Tx& tx) {
  return batch(tx,
               "CREATE TABLE IF NOT EXISTS quiescence_script ("
               "quiescence_script_id TEXT PRIMARY KEY, "
               "script_path TEXT NOT NULL)");
}
errs::Status initializeGenerationID(common::db::Tx& tx) {
  return batch(tx, "INSERT OR IGNORE INTO config (key, value) VALUES ('generation_id', 'origin')");
}
errs::Status addFinalizingTrackingID(common::db::Tx& tx) {
  return batch(tx, "ALTER TABLE volume ADD COLUMN finalizing_tracking_id TEXT");
}
errs::Status addBootID(common::db::Tx& tx) {
  return batch(tx, "ALTER TABLE volume ADD COLUMN boot_id TEXT NOT NULL DEFAULT ''");
}

// Per-connection settings of the start-up batch, for every connection the
// pool opens after start-up (journal mode belongs to the file, VACUUM to the
// one start-up run).
std::string connectionSettings(std::chrono::milliseconds busy) {
  return fmt::format(
      "PRAGMA foreign_keys = ON;"
      "PRAGMA synchronous = normal;"
      "PRAGMA temp_store = memory;"
      "PRAGMA busy_timeout = {};",
      busy.count());
}

std::string startupQueries(std::chrono::milliseconds busy) {
  return fmt::format(
      "PRAGMA foreign_keys = ON;"
      "PRAGMA journal_mode = WAL;"
      "PRAGMA synchronous = normal;"
      "PRAGMA temp_store = memory;"
      "PRAGMA busy_timeout = {};",
      busy.count());
}

// The start-up batch. Its settings must hold; the VACUUM at its end only
// compacts the file. VACUUM rewrites the whole database beside it, so with
// less free space than the file's size (or any other write failure) it
// fails: that is logged and the store opens all the same, so that the agent
// still reads and writes its state.
errs::Status runStartupQueries(common::db::Handle& handle, std::chrono::milliseconds busy,
                               const common::slog::Logger& logger) {
  if (auto r = handle.Exec(startupQueries(busy)); !r) return std::unexpected(r.error());
  if (auto r = handle.Exec("VACUUM"); !r) {
    logger.Warn("Failed to vacuum the database, going on without it", "error", r.error());
  }
  return {};
}

}  // namespace

const schema::Migrations& Migrations() {
  static const schema::Migrations& m = *new schema::Migrations(schema::MigrationsFrom({
      KELVO_MIGRATION_STEP(migrate2),
      KELVO_MIGRATION_STEP(migrate3),
      KELVO_MIGRATION_STEP(migrate4),
      KELVO_MIGRATION_STEP(migrate5),
      KELVO_MIGRATION_STEP(migrate6),
      KELVO_MIGRATION_STEP(addLastPrefixHash),
      KELVO_MIGRATION_STEP(addExtents),
      KELVO_MIGRATION_STEP(recreateExtents),
      KELVO_MIGRATION_STEP(addQuiescenceTable),
      KELVO_MIGRATION_STEP(initializeGenerationID),
      KELVO_MIGRATION_STEP(addFinalizingTrackingID),
      KELVO_MIGRATION_STEP(addBootID),
  }));
  return m;
}

// ---- wrappedDB ----

errs::Result<sqldb::ExecResult> wrappedDB::Exec(std::string_view query, const sqldb::Args& args) {
  auto r = q_->Exec(query, args);
  if (!r) return std::unexpected(errs::New("db query error", "query", query, "error", r.error()));
  return r;
}

errs::Result<sqldb::Rows> wrappedDB::Query(std::string_view query, const sqldb::Args& args) {
  auto r = q_->Query(query, args);
  if (!r) return std::unexpected(errs::New("db query error", "query", query, "error", r.error()));
  return r;
}

// ---- DB ----

DB::DB(sqldb::Handle handle, std::shared_ptr<common::event::Bus> events, common::slog::Logger logger)
    : handle_(std::move(handle)), db_(handle_), events_(std::move(events)), logger_(std::move(logger)) {}

DB::~DB() { (void)handle_.Close(); }

errs::Result<std::unique_ptr<DB>> DB::New(const std::string& filename, std::shared_ptr<common::event::Bus> events,
                                          Options opts) {
  sqldb::Handle handle = sqldb::Handle::Open(filename, {.busyTimeout = opts.busyTimeout});
  if (auto st = handle.Ping(); !st) {
    (void)handle.Close();
    return std::unexpected(errs::WrapMessage(fmt::format("unable to open database file: {}", filename), st.error()));
  }
  if (auto st = schema::Setup(handle, Migrations(), std::string(kInitialSchema)); !st) {
    (void)handle.Close();
    return std::unexpected(st.error());
  }
  // From here on every connection, the one that runs the start-up batch
  // included, starts with the batch's per-connection settings.
  handle.CloseIdle();
  handle.SetConnectHook([settings = connectionSettings(opts.startupBusyTimeout)](sqldb::Querier& q) -> errs::Status {
    if (auto r = q.Exec(settings); !r) return std::unexpected(r.error());
    return {};
  });
  auto logger = common::slog::Default().With("tag", "db", "filename", filename);
  if (auto st = runStartupQueries(handle, opts.startupBusyTimeout, logger); !st) {
    (void)handle.Close();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<DB>(new DB(std::move(handle), std::move(events), std::move(logger)));
}

errs::Status DB::Close() { return handle_.Close(); }

void DB::maybeWarn(const errs::Status& st) const {
  if (!st) logger_.Warn("Database error", st.error());
}

errs::Status DB::immediate(const std::function<errs::Status(wrappedDB&)>& fn) {
  auto tx = handle_.Begin(sqldb::TxMode::Immediate);
  if (!tx) return std::unexpected(errs::New("db query error", "query", "BEGIN IMMEDIATE", "error", tx.error()));
  wrappedDB w(*tx);
  if (auto st = fn(w); !st) {
    maybeWarn(tx->Rollback());
    return st;
  }
  if (auto st = tx->Commit(); !st) {
    return std::unexpected(errs::New("db query error", "query", "COMMIT", "error", st.error()));
  }
  return {};
}

}  // namespace kelvo::agent::db
