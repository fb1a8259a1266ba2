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
// one start-up run). The start's own connections take their busy wait from
// the handle instead: one their context ends.
std::string connectionSettings(std::chrono::milliseconds busy, bool withBusyWait = true) {
  std::string settings =
      "PRAGMA foreign_keys = ON;"
      "PRAGMA synchronous = normal;"
      "PRAGMA temp_store = memory;";
  if (withBusyWait) settings += fmt::format("PRAGMA busy_timeout = {};", busy.count());
  return settings;
}

void connectWith(sqldb::Handle& handle, std::string settings) {
  handle.SetConnectHook([settings = std::move(settings)](sqldb::Querier& q) -> errs::Status {
    if (auto r = q.Exec(settings); !r) return std::unexpected(r.error());
    return {};
  });
}

// The start-up batch, on a connection with the batch's per-connection
// settings. Its settings must hold. Then every page is checked: damage
// anywhere (a page no query of the start reads) fails it, so that a store
// that would fail the agent's work later is set aside now. The VACUUM at
// its end only compacts the file. VACUUM rewrites the whole database beside
// it, so with less free space than the file's size (or any other write
// failure) it fails: that is logged and the store opens all the same, so
// that the agent still reads and writes its state; damage it meets is
// damage all the same.
errs::Status runStartupQueries(common::db::Handle& handle, const common::sync::Context& ctx,
                               const common::slog::Logger& logger) {
  if (auto r = handle.Exec("PRAGMA journal_mode = WAL;"); !r) return std::unexpected(r.error());
  if (auto st = sqldb::QuickCheck(handle); !st) return st;
  if (auto r = handle.Exec("VACUUM"); !r) {
    // A VACUUM a stop cut short is no failure to report.
    if (sqldb::IsUnreadable(r.error()) || ctx.Done()) return std::unexpected(r.error());
    logger.Warn("Failed to vacuum the database, going on without it", "error", r.error());
  }
  return {};
}

// The opening's work, on connections of its own that the context's end
// stops: the schema brought up to date, the start-up batch.
errs::Status prepare(const std::string& filename, const Options& opts, const common::slog::Logger& logger) {
  sqldb::Handle handle = sqldb::Handle::Open(filename, {.busyTimeout = opts.busyTimeout, .ctx = opts.ctx});
  if (auto st = handle.Ping(); !st) {
    (void)handle.Close();
    return std::unexpected(errs::WrapMessage(fmt::format("unable to open database file: {}", filename), st.error()));
  }
  if (auto st = schema::Setup(handle, Migrations(), std::string(kInitialSchema)); !st) {
    (void)handle.Close();
    return st;
  }
  (void)handle.Close();
  // From here on every connection, the one that runs the start-up batch
  // included, starts with the batch's per-connection settings.
  sqldb::Handle settled = sqldb::Handle::Open(filename, {.busyTimeout = opts.startupBusyTimeout, .ctx = opts.ctx});
  connectWith(settled, connectionSettings(opts.startupBusyTimeout, false));
  auto st = runStartupQueries(settled, opts.ctx, logger);
  (void)settled.Close();
  return st;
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
  auto logger = common::slog::Default().With("tag", "db", "filename", filename);
  if (auto st = prepare(filename, opts, logger); !st) {
    // Whatever a stop cut short says nothing of the store.
    if (opts.ctx.Done()) return std::unexpected(opts.ctx.Err());
    return std::unexpected(st.error());
  }
  sqldb::Handle handle = sqldb::Handle::Open(filename, {.busyTimeout = opts.busyTimeout});
  connectWith(handle, connectionSettings(opts.startupBusyTimeout));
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
