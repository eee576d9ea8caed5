/*
 * Brings a catalogue's schema up to kSchemaVersion by running the pending steps in one
 * transaction. A step is taken when its from equals the version reached so far, so the steps
 * chain. migrate passes on just the error; stepFailed and rolledBack are set when a statement
 * fails.
 */
#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/schema.h"
#include "catalogue/sqlite.h"

namespace zelvane::catalogue {

base::Status Catalogue::migrate(const base::Context& ctx) {
  MigrationOutcome outcome = migrateWithOutcome(ctx);
  if (outcome.err) return outcome.err;
  return base::Ok();
}

Catalogue::MigrationOutcome Catalogue::migrateWithOutcome(const base::Context& ctx) {
  MigrationOutcome out;
  auto found = schemaVersion(ctx);
  if (!found.ok()) {
    out.err = found.error();
    return out;
  }
  int v = *found;
  if (v > kSchemaVersion) {
    out.err = base::Errorf("catalogue: schema %d is newer than supported %d", v, kSchemaVersion);
    return out;
  }
  if (v == kSchemaVersion) return out;

  auto tx = db->Begin(ctx);
  if (!tx.ok()) {
    out.err = base::Errorf("catalogue: begin migration: %w", tx.error());
    return out;
  }
  // One pass needs ascending steps: with 1 to 2 listed before 2 to 3, a catalogue at 1 runs both;
  // listed the other way round it would stop at 2.
  for (const MigrationStep& step : migrationSteps()) {
    if (v != step.from) continue;
    for (std::string_view stmt : step.statements) {
      auto r = tx->Exec(ctx, stmt);
      if (!r.ok()) {
        out.err = base::Errorf("catalogue: schema v%d migration: %w", step.to, r.error());
        out.stepFailed = true;
        out.rolledBack = tx->Rollback().ok();
        return out;
      }
    }
    v = step.to;
  }
  if (v != kSchemaVersion) {
    out.err = base::Errorf("catalogue: incomplete migration to schema %d", kSchemaVersion);
    return out;
  }
  if (auto st = tx->Commit(ctx); !st.ok()) {
    out.err = base::Errorf("catalogue: commit migration: %w", st.error());
    return out;
  }
  return out;
}

}  // namespace zelvane::catalogue
