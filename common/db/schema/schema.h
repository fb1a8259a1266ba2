// The migration manager: brings a database to the newest schema on every
// open. Each applied step is recorded by name in `schema_migration`; a new
// database is created from an initial schema text with every step recorded
// as applied; a database of the older numbered scheme (one version number in
// `schema_version`) is imported by recording "migrate1" to "migrate<v>".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/db/sql.h"
#include "common/slog/slog.h"

namespace kelvo::common::db::schema {

// The name of one step, stored in databases: part of the file format.
using MigrationID = std::string;
// A version of the older numbered scheme.
using Version = int;
inline constexpr Version initialVersion = 1;

using TxStep = std::function<errs::Status(Tx&)>;
using DBStep = std::function<errs::Status(Handle&)>;

// A step and its name. The name is the name of the function that carries the
// step out; KELVO_MIGRATION_STEP(migrate2) builds both from that function.
struct Step {
  MigrationID id;
  TxStep fn;
};
#define KELVO_MIGRATION_STEP(fn) ::kelvo::common::db::schema::Step{#fn, fn}

struct Migration : errs::Fielder {
  MigrationID ID;
  TxStep fn;    // runs inside a transaction together with its record
  DBStep dbFn;  // runs on the handle without a transaction; wins over fn

  errs::FieldMap Fields() const override { return {{"migration_id", ID}}; }
};
using Migrations = std::vector<Migration>;

struct MigrationStatus {
  MigrationID ID;
  bool Applied = false;
};

// "unknown migration"
const errs::Err& ErrUnknownMigration();
errs::Err UnknownMigration(const MigrationID& id);

Migration WithTransaction(Step step);
Migrations MigrationsFrom(std::vector<Step> steps);
// The not-applied IDs of statuses[0..end], in order.
std::vector<MigrationID> OutstandingIDsThrough(const std::vector<MigrationStatus>& statuses, size_t end);

class Manager {
 public:
  Manager(Handle db, Migrations migrations, std::string initialSchemaQueries);

  // Brings the database to the newest schema.
  errs::Status Run();
  // One entry per migration, in list order.
  errs::Result<std::vector<MigrationStatus>> Status();
  // Applies, in list order, every migration not yet applied.
  errs::Status Migrate();

 private:
  errs::Status setupNew();
  errs::Status setupMigrationTable(Version v);
  errs::Result<std::vector<MigrationID>> appliedIDs();
  errs::Status record(Querier& q, const Migration& m);
  void maybeWarn(const errs::Status& st) const;

  std::string initialSchemaQueries_;
  Migrations migrations_;
  Handle db_;
  slog::Logger logger_;
};

Manager New(Handle db, Migrations migrations, std::string initialSchemaQueries);
// New followed by Run.
errs::Status Setup(Handle db, Migrations migrations, std::string initialSchemaQueries);

}  // namespace kelvo::common::db::schema
