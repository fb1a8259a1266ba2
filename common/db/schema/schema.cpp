/*
 * Brings a database up to date by comparing the IDs stored in schema_migration with an ordered
 * list of migrations and running the ones that are missing. Run reads those IDs first; if the
 * table does not exist, it imports a legacy version number or creates a new database, and then
 * goes on to Migrate. Ordinary steps share a transaction with their record, so a failed step
 * leaves neither behind. IDs are compared as plain text, so a renamed step counts as a new one.
 */
#include "common/db/schema/schema.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "common/db/exec.h"
#include "common/sync/sync.h"

namespace kelvo::common::db::schema {

namespace {

// The ID is the table's primary key, so recording the same step twice fails instead of adding a
// second row.
constexpr std::string_view kInsertMigration =
    "INSERT INTO schema_migration (schema_migration_id, created) VALUES (?, CURRENT_TIMESTAMP)";

// Why the first read failed decides between importing or creating a
// database and refusing to open it: only a missing table means "not set up
// yet"; a busy, locked or unreadable file must never be taken for a new one.
bool missingTable(const errs::Err& err, std::string_view table) { return IsNoSuchTable(err, table); }

}  // namespace

const errs::Err& ErrUnknownMigration() {
  // The error lives on the heap and is not destroyed at exit, so the reference stays valid during
  // static destruction, and errs::Is has one fixed object to compare with.
  static const errs::Err& e = *new errs::Err(errs::New("unknown migration"));
  return e;
}

errs::Err UnknownMigration(const MigrationID& id) { return errs::Wrap(ErrUnknownMigration(), "migration_id", id); }

Migration WithTransaction(Step step) {
  Migration m;
  m.ID = std::move(step.id);
  m.fn = std::move(step.fn);
  return m;
}

Migrations MigrationsFrom(std::vector<Step> steps) {
  Migrations out;
  out.reserve(steps.size());
  for (auto& s : steps) out.push_back(WithTransaction(std::move(s)));
  return out;
}

// The end index is inclusive and may lie past the list. For a applied, b not, c applied, d not:
// end 1 gives b, end 3 or 9 gives b and d.
std::vector<MigrationID> OutstandingIDsThrough(const std::vector<MigrationStatus>& statuses, size_t end) {
  std::vector<MigrationID> out;
  for (size_t i = 0; i < statuses.size() && i <= end; ++i) {
    if (!statuses[i].Applied) out.push_back(statuses[i].ID);
  }
  return out;
}

Manager::Manager(Handle db, Migrations migrations, std::string initialSchemaQueries)
    : initialSchemaQueries_(std::move(initialSchemaQueries)),
      migrations_(std::move(migrations)),
      db_(std::move(db)),
      logger_(slog::Default().With("tag", "db_manager")) {}

Manager New(Handle db, Migrations migrations, std::string initialSchemaQueries) {
  return Manager(std::move(db), std::move(migrations), std::move(initialSchemaQueries));
}

errs::Status Setup(Handle db, Migrations migrations, std::string initialSchemaQueries) {
  return New(std::move(db), std::move(migrations), std::move(initialSchemaQueries)).Run();
}

void Manager::maybeWarn(const errs::Status& st) const {
  if (st) return;
  // A rollback after a successful commit reports this error. That is the normal way out of
  // setupMigrationTable, so it is not worth a warning.
  if (st.error()->Text().find("transaction has already been committed or rolled back") != std::string::npos) return;
  logger_.Warn("Database error", st.error());
}

errs::Result<std::vector<MigrationID>> Manager::appliedIDs() {
  auto rows = db_.Query("SELECT schema_migration_id, count(1) OVER() AS total_count FROM schema_migration");
  if (!rows) return std::unexpected(errs::WrapMessage("unable to query schema migrations", rows.error()));
  std::vector<MigrationID> ids;
  while (rows->Next()) {
    std::string id, count;
    if (auto st = rows->Scan(&id, &count); !st) {
      return std::unexpected(errs::WrapMessage("unable to read schema migrations", st.error()));
    }
    ids.push_back(std::move(id));
  }
  // Next returns false at the end and on failure alike. Without this check a broken read would
  // pass for a short list, and Migrate would run applied steps again.
  if (auto st = rows->Err(); !st) {
    return std::unexpected(errs::WrapMessage("unable to read schema migrations", st.error()));
  }
  return ids;
}

errs::Status Manager::Run() {
  auto applied = appliedIDs();
  if (!applied) {
    if (!missingTable(applied.error(), "schema_migration")) return std::unexpected(applied.error());

    // The legacy read: a version, or the reason to set up a new database.
    std::optional<Version> legacy;
    errs::Err legacyErr;
    auto rows = db_.Query("SELECT version FROM schema_version WHERE schema_id = 1");
    if (!rows) {
      // The same rule: a legacy table that exists but cannot be read now is
      // no reason to lay a new schema over it.
      if (!missingTable(rows.error(), "schema_version")) {
        return std::unexpected(errs::WrapMessage("unable to read schema version", rows.error()));
      }
      legacyErr = errs::WrapMessage("unable to read schema version", rows.error());
    } else if (!rows->Next()) {
      if (auto st = rows->Err(); !st) {
        return std::unexpected(errs::WrapMessage("unable to read schema version", st.error()));
      }
      legacyErr = errs::New("no rows in schema version table");
    } else {
      std::int64_t v = 0;
      if (auto st = rows->Scan(&v); !st) {
        legacyErr = errs::WrapMessage("invalid schema version", st.error());
      } else {
        legacy = static_cast<Version>(v);
      }
    }
    // Closing the result gives its connection back to the pool and ends the read before the setup
    // below starts to write.
    if (rows) (void)rows->Close();

    // Version 0, a missing row and a value that does not scan as a number lead to a new database.
    // Version 3 is imported instead: migrate1 to migrate3 are recorded and Migrate runs the rest.
    if (legacy && *legacy != 0) {
      logger_.Info("Unable to read schema migrations, setting up new schema_migration table", applied.error());
      if (auto st = setupMigrationTable(*legacy); !st) {
        logger_.Error("Unable to setup schema migration table", st.error());
        return st;
      }
    } else {
      logger_.Info("Unable to read schema migrations or current version, setting up new database", applied.error());
      if (auto st = setupNew(); !st) return st;
    }
  }
  // This follows each successful path above. After setupNew it finds nothing outstanding, because
  // every listed step was just recorded.
  if (auto st = Migrate(); !st) {
    logger_.Error("Unable to run migrations", st.error());
    return st;
  }
  return {};
}

errs::Status Manager::setupNew() {
  logger_.Info("Setting up new database");
  if (auto r = db_.Exec(initialSchemaQueries_); !r) {
    return std::unexpected(errs::WrapMessage("cannot create initial schema", r.error()));
  }
  // Zero stands for "no legacy version" and makes the next method record the whole migration list.
  return setupMigrationTable(0);
}

// Creates the table and fills it in one transaction, so a failure halfway leaves no table and the
// next Run decides afresh.
errs::Status Manager::setupMigrationTable(Version v) {
  auto tx = db_.Begin();
  if (!tx) return std::unexpected(tx.error());
  // Declared after tx, so it runs while tx still exists. It undoes the work on each early return
  // and does nothing to the data once Commit has succeeded.
  sync::Defer rollback([&] { maybeWarn(tx->Rollback()); });

  if (auto r = tx->Exec(
          "CREATE TABLE IF NOT EXISTS schema_migration ("
          "schema_migration_id TEXT PRIMARY KEY NOT NULL, "
          "created TIMESTAMP WITH TIME ZONE NOT NULL)");
      !r) {
    return std::unexpected(errs::WrapMessage("cannot create schema version table", r.error()));
  }
  std::vector<MigrationID> ids;
  if (v != 0) {
    for (Version i = initialVersion; i <= v; ++i) ids.push_back(fmt::format("migrate{}", i));
  } else {
    for (const auto& m : migrations_) ids.push_back(m.ID);
  }
  for (const auto& id : ids) {
    if (auto r = tx->Exec(kInsertMigration, {id}); !r) {
      return std::unexpected(errs::WrapMessage("cannot update schema version", r.error(), "migration", id));
    }
  }
  return tx->Commit();
}

errs::Result<std::vector<MigrationStatus>> Manager::Status() {
  auto applied = appliedIDs();
  if (!applied) return std::unexpected(applied.error());
  std::vector<MigrationStatus> out;
  out.reserve(migrations_.size());
  for (const auto& m : migrations_) {
    // The lookup starts from the migration list, so recorded IDs that no migration carries, such
    // as an imported migrate1, do not show up in the result.
    bool done = std::find(applied->begin(), applied->end(), m.ID) != applied->end();
    out.push_back({m.ID, done});
  }
  return out;
}

// Passing a Tx ties the record to the step's own changes; passing the handle writes it as a
// separate statement.
errs::Status Manager::record(Querier& q, const Migration& m) {
  if (auto r = q.Exec(kInsertMigration, {m.ID}); !r) {
    return std::unexpected(errs::WrapMessage("cannot update schema version", r.error(), m));
  }
  return {};
}

errs::Status Manager::Migrate() {
  auto statuses = Status();
  if (!statuses) return std::unexpected(statuses.error());
  // The empty case is split off because size() - 1 would wrap around to the largest size_t.
  std::vector<MigrationID> outstanding =
      statuses->empty() ? std::vector<MigrationID>{} : OutstandingIDsThrough(*statuses, statuses->size() - 1);
  if (outstanding.empty()) {
    logger_.Info("No migrations to apply");
    return {};
  }
  for (const auto& id : outstanding) {
    auto it = std::find_if(migrations_.begin(), migrations_.end(), [&](const Migration& m) { return m.ID == id; });
    if (it == migrations_.end()) return std::unexpected(UnknownMigration(id));
    const Migration& m = *it;
    logger_.Info("Running database migration step", m);
    errs::Status st;
    // Some statements, VACUUM for one, are refused inside a transaction. Such a step runs on the
    // handle, and its record is written only after it reported success.
    if (m.dbFn) {
      st = m.dbFn(db_);
      if (st) st = record(db_, m);
    } else {
      st = ExecTx(db_, [&](Tx& tx) -> errs::Status {
        if (auto s = m.fn(tx); !s) return s;
        return record(tx, m);
      });
    }
    // The first failure ends the loop. Steps before it stay recorded, so the next run resumes at
    // the failed one.
    if (!st) return std::unexpected(errs::WrapMessage("cannot run migration step", st.error(), m));
  }
  logger_.Info("Database migrations complete", "migrations_run", outstanding);
  return {};
}

}  // namespace kelvo::common::db::schema
