/*
 * Keeps import jobs in the jobs table, with the plan sealed in one blob and the sequence, stage,
 * error code and times in plain columns. A job enters through CreateJob at sequence 1 and moves on
 * through TransitionJob, which raises the sequence by one and writes only if the row is still
 * where the caller last saw it. GetJob opens and checks a single row, and both listings collect
 * ids first and then read each job through it.
 */
#include <limits>

#include "base/format.h"
#include "catalogue/catalogue.h"
#include "catalogue/json_codec.h"
#include "catalogue/json_fields.h"
#include "catalogue/list_ids.h"
#include "catalogue/sqlite.h"
#include "jobs/job.h"
#include "secureblob/secureblob.h"

namespace zelvane::catalogue {

namespace {

constexpr std::string_view kJobsStoreTable = "jobs";

// The one list of plan fields serves both encodePlan and decodePlan, so a field added here is
// written and read alike. The generic parameters let the plan be const when writing and mutable
// when reading.
constexpr auto planFields = [](auto& f, auto& p) {
  f.Uint("version", p.Version);
  f.Name("storage_root_id", p.StorageRootID);
  f.Name("source_relative", p.SourceRelative);
  f.NameOmit("temp_relative", p.TempRelative);
  f.NameOmit("final_relative", p.FinalRelative);
  f.Name("original_name", p.OriginalName);
  f.Uint("source_size", p.SourceSize);
  f.Int("source_modified_unix_nano", p.SourceModifiedUnixNano);
  f.Bool("retire_source", p.RetireSource);
  f.Fixed("plaintext_sha256", p.PlaintextSHA256);
  f.TextOmit("object_kind", p.ObjectKind);
  f.NameOmit("parent_asset_id", p.ParentAssetID);
  f.TextOmit("subtitle_language", p.SubtitleLanguage);
  f.TextOmit("subtitle_label", p.SubtitleLabel);
  f.MessageOmit("subtitle_label_identity", p.SubtitleLabelIdentity);
  f.TextOmit("subtitle_format", p.SubtitleFormat);
  f.BoolOmit("subtitle_forced", p.SubtitleForced);
  f.BoolOmit("subtitle_default", p.SubtitleDefault);
};

json::Writer encodePlan(const jobs::Plan& p) { return json::encodeFields(p, planFields); }

base::Status decodePlan(const json::Reader& r, jobs::Plan& p) { return json::decodeFields(r, p, planFields); }

// SQLite integers are signed; a sequence beyond them could not be stored.
bool storableSequence(std::uint64_t s) { return s <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()); }

}  // namespace

base::Status Catalogue::CreateJob(const base::Context& ctx, const jobs::Record& record, Durability durability) {
  // The fixed start gives later transitions a known base: the first one must go from sequence 1 to
  // 2.
  if (!validID(record.ID) || record.Sequence != 1 || record.Stage != jobs::kStageDiscovered ||
      record.Plan.Version == 0) {
    return jobs::ErrInvalidStateTransition;
  }
  // The version used for sealing is also stored in plan_version, because GetJob needs it before it
  // can open the blob.
  auto sealed = seal(kJobsStoreTable, record.ID, record.Plan.Version, encodePlan(record.Plan));
  if (!sealed.ok()) return sealed.error();
  auto r = db->ExecWith(ctx, durability,
                    "INSERT INTO jobs(id, sequence, stage, error_code, protected, created_ms, updated_ms, "
                    "plan_version) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                    {record.ID, static_cast<std::int64_t>(record.Sequence), record.Stage, record.ErrorCode, *sealed,
                     record.CreatedUnixMS, record.UpdatedUnixMS, record.Plan.Version});
  if (!r.ok()) return base::Errorf("catalogue: create job: %w", r.error());
  return base::Ok();
}

base::Result<jobs::Record> Catalogue::GetJob(const base::Context& ctx, std::string_view id) {
  auto row = db->QueryRow(ctx,
                          "SELECT sequence, stage, error_code, protected, created_ms, updated_ms, plan_version "
                          "FROM jobs WHERE id = ?",
                          {id});
  if (!row.ok()) {
    // A missing row gets its own error, so callers can tell it from a failed query.
    if (base::Is(row.error(), sql::ErrNoRows)) return jobs::ErrNotFound;
    return base::Errorf("catalogue: get job: %w", row.error());
  }
  auto wrap = [](const base::Error& e) { return base::Errorf("catalogue: get job: %w", e); };
  auto sequence = row->Int64(0);
  if (!sequence.ok()) return wrap(sequence.error());
  auto stage = row->Text(1);
  if (!stage.ok()) return wrap(stage.error());
  auto errorCode = row->Text(2);
  if (!errorCode.ok()) return wrap(errorCode.error());
  auto sealed = row->Blob(3);
  if (!sealed.ok()) return wrap(sealed.error());
  auto created = row->Int64(4);
  if (!created.ok()) return wrap(created.error());
  auto updated = row->Int64(5);
  if (!updated.ok()) return wrap(updated.error());
  auto planVersion = row->Uint16(6);
  if (!planVersion.ok()) return wrap(planVersion.error());
  // Checked before the cast to unsigned below, which would turn -1 into 18446744073709551615.
  if (*sequence < 0) return ErrInvalidRecord;

  auto reader = open(kJobsStoreTable, id, *planVersion, *sealed);
  if (!reader.ok()) return reader.error();
  jobs::Record r;
  ZV_TRY(decodePlan(*reader, r.Plan));
  // The version is held twice, in the column and inside the sealed plan, and a row where they
  // differ is refused as invalid.
  if (r.Plan.Version != *planVersion) return ErrInvalidRecord;
  r.ID = std::string(id);
  r.Sequence = static_cast<std::uint64_t>(*sequence);
  r.Stage = std::move(*stage);
  r.ErrorCode = std::move(*errorCode);
  r.CreatedUnixMS = *created;
  r.UpdatedUnixMS = *updated;
  return r;
}

base::Status Catalogue::TransitionJob(const base::Context& ctx, const jobs::Record& record,
                                      std::string_view fromStage, std::uint64_t fromSequence,
                                      Durability durability) {
  // A job seen at sequence 4 must arrive here as 5, in a stage reachable from fromStage. These
  // checks concern only the caller's values; whether the row really is at that stage is settled by
  // the update itself.
  if (!jobs::CanTransition(fromStage, record.Stage) || record.Sequence != fromSequence + 1 ||
      !storableSequence(record.Sequence) || record.Plan.Version != 1) {
    return jobs::ErrInvalidStateTransition;
  }
  auto sealed = seal(kJobsStoreTable, record.ID, 1, encodePlan(record.Plan));
  if (!sealed.ok()) return sealed.error();
  // The old stage and sequence are tested in the same statement that writes the new ones. Of two
  // callers moving a job on from sequence 4, the first makes it 5 and the second matches no row,
  // so neither overwrites the other. The creation time is left as it was.
  auto changed = db->ExecWith(ctx, durability,
                          "UPDATE jobs SET sequence = ?, stage = ?, error_code = ?, protected = ?, updated_ms = ?, "
                          "plan_version = ? WHERE id = ? AND stage = ? AND sequence = ?",
                          {static_cast<std::int64_t>(record.Sequence), record.Stage, record.ErrorCode, *sealed,
                           record.UpdatedUnixMS, record.Plan.Version, record.ID, fromStage,
                           static_cast<std::int64_t>(fromSequence)});
  if (!changed.ok()) return base::Errorf("catalogue: transition job: %w", changed.error());
  // No changed row means that the job has moved on or that no job has this id; both are reported
  // as a conflict.
  if (*changed != 1) return jobs::ErrPersistedStateConflict;
  return base::Ok();
}

base::Result<Catalogue::IncompleteJobs> Catalogue::ListIncompleteJobsSettingAsideUnreadable(
    const base::Context& ctx) {
  static const IDListErrors kErrors{"catalogue: list incomplete jobs: %w", "catalogue: scan job id: %w",
                                    "catalogue: list job rows: %w"};
  // The excluded stages are the finished ones. Ordering by id after the creation time keeps the
  // order stable for jobs created in the same millisecond.
  auto ids = readIDs(ctx, *db,
                     "SELECT id FROM jobs WHERE stage NOT IN ('complete', 'cancelled', 'failed') "
                     "ORDER BY created_ms, id",
                     &kErrors);
  if (!ids.ok()) return ids.error();
  IncompleteJobs out;
  // GetJob reports a negative sequence or a version mismatch as ErrInvalidRecord, the error named
  // here as the one to set aside, so one such row need not hide the other jobs.
  if (auto st = readSettingAsideUnreadable(*ids, [&](const std::string& id) { return GetJob(ctx, id); },
                                            ErrInvalidRecord, out);
      !st.ok())
    return st.error();
  return out;
}

base::Result<std::vector<jobs::Record>> Catalogue::ListIncompleteJobs(const base::Context& ctx) {
  auto listed = ListIncompleteJobsSettingAsideUnreadable(ctx);
  if (!listed.ok()) return listed.error();
  // The strict form of the listing: a single unreadable job fails the whole call, and the jobs
  // that did read are not returned.
  if (listed->FirstUnreadable) return listed->FirstUnreadable;
  return std::move(listed->Records);
}

}  // namespace zelvane::catalogue
