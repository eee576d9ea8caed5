/*
 * Holds the SQL that takes a catalogue database from user_version 0 to 13, as one list of steps in
 * ascending order. Each step starts at the version the step before it reached, creates or extends
 * its tables, and ends by writing its own number to user_version. Nothing is executed here: a
 * caller picks the steps whose starting version is at or above the file's and runs their
 * statements in order. That order matters, since later steps alter or reference tables made
 * earlier; media_skip_ranges in step 10, for instance, refers to saved_moment_media from step 9.
 */
#include "catalogue/schema.h"

namespace zelvane::catalogue {

// Tables of steps 1 to 5 are plain creations (they fail if the name is
// taken); from step 6 on, creation leaves an existing table or index as it
// is. Every table is STRICT.
const std::vector<MigrationStep>& migrationSteps() {
  // Built once, on the first call. A file at version 10 still needs {10, 11}, {11, 12} and {12,
  // 13}; the first of these changes nothing but the number. The two columns added in step 3 are
  // NOT NULL, which SQLite accepts in ADD COLUMN only with a non-NULL default, so rows already
  // present read 1 in both. The partial unique index in step 8 covers just the rows whose role is
  // 'vault', so one such row can exist while other roles may repeat. The ON DELETE CASCADE clauses
  // take effect only on connections with foreign key enforcement switched on.
  static const std::vector<MigrationStep> steps = {
      {0, 1,
       {
           "CREATE TABLE storage_roots ("
           "id TEXT PRIMARY KEY, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE assets ("
           "id TEXT PRIMARY KEY, "
           "format_version INTEGER NOT NULL, "
           "metadata_version INTEGER NOT NULL, "
           "state TEXT NOT NULL, "
           "storage_root_id TEXT NOT NULL REFERENCES storage_roots(id), "
           "opaque_basename TEXT NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX assets_state_idx ON assets(state)",
           "CREATE TABLE jobs ("
           "id TEXT PRIMARY KEY, "
           "sequence INTEGER NOT NULL, "
           "stage TEXT NOT NULL, "
           "error_code TEXT NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX jobs_stage_idx ON jobs(stage)",
           "PRAGMA user_version = 1",
       }},
      {1, 2,
       {
           "CREATE TABLE workspaces ("
           "id TEXT PRIMARY KEY, "
           "sequence INTEGER NOT NULL, "
           "state TEXT NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX workspaces_state_idx ON workspaces(state)",
           "PRAGMA user_version = 2",
       }},
      {2, 3,
       {
           "ALTER TABLE storage_roots ADD COLUMN active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0, 1))",
           "ALTER TABLE jobs ADD COLUMN plan_version INTEGER NOT NULL DEFAULT 1",
           "CREATE TABLE media_index ("
           "id TEXT PRIMARY KEY, "
           "storage_root_id TEXT NOT NULL REFERENCES storage_roots(id), "
           "metadata_version INTEGER NOT NULL, "
           "path_token BLOB NOT NULL UNIQUE, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX media_index_root_idx ON media_index(storage_root_id)",
           "CREATE TABLE operations ("
           "id TEXT PRIMARY KEY, "
           "sequence INTEGER NOT NULL, "
           "mode TEXT NOT NULL, "
           "kind TEXT NOT NULL, "
           "stage TEXT NOT NULL, "
           "error_code TEXT NOT NULL, "
           "plan_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX operations_stage_idx ON operations(stage)",
           "PRAGMA user_version = 3",
       }},
      {3, 4,
       {
           "CREATE TABLE playlists ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "PRAGMA user_version = 4",
       }},
      {4, 5,
       {
           "CREATE TABLE folder_manifests ("
           "id TEXT PRIMARY KEY, "
           "storage_root_id TEXT NOT NULL UNIQUE REFERENCES storage_roots(id), "
           "metadata_version INTEGER NOT NULL, "
           "state TEXT NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX folder_manifests_state_idx ON folder_manifests(state)",
           "PRAGMA user_version = 5",
       }},
      {5, 6,
       {
           "CREATE TABLE IF NOT EXISTS media_user_metadata ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS user_tags ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS smart_collections ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS operation_tasks ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "kind TEXT NOT NULL, "
           "state TEXT NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS operation_tasks_state_idx ON operation_tasks(state)",
           "PRAGMA user_version = 6",
       }},
      {6, 7,
       {
           "CREATE TABLE IF NOT EXISTS profile_settings ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS media_tombstones ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS media_thumbnails ("
           "asset_id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS compatibility_verdicts ("
           "asset_id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS media_lifecycle_operations ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "stage TEXT NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS media_lifecycle_operations_stage_idx ON media_lifecycle_operations(stage)",
           "PRAGMA user_version = 7",
       }},
      {7, 8,
       {
           "CREATE TABLE IF NOT EXISTS vault_keys ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "role TEXT NOT NULL CHECK(role IN ('vault', 'legacy', 'pending', 'retired')), "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS vault_keys_role_idx ON vault_keys(role)",
           "CREATE UNIQUE INDEX IF NOT EXISTS vault_keys_single_main_idx ON vault_keys(role) WHERE role = 'vault'",
           "CREATE TABLE IF NOT EXISTS vault_devices ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "state TEXT NOT NULL CHECK(state IN ('this_device', 'enrolled', 'awaiting_confirmation', 'removed')), "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS asset_vault_keys ("
           "asset_id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS vault_transactions ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "kind TEXT NOT NULL, "
           "state TEXT NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS vault_transactions_state_idx ON vault_transactions(state)",
           "PRAGMA user_version = 8",
       }},
      {8, 9,
       {
           "CREATE TABLE IF NOT EXISTS saved_moment_media ("
           "media_id TEXT PRIMARY KEY, "
           "created_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE TABLE IF NOT EXISTS media_markers ("
           "id TEXT PRIMARY KEY, "
           "media_id TEXT NOT NULL REFERENCES saved_moment_media(media_id) ON DELETE CASCADE, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS media_markers_media_idx ON media_markers(media_id)",
           "CREATE TABLE IF NOT EXISTS saved_playback_sessions ("
           "id TEXT PRIMARY KEY, "
           "media_id TEXT NOT NULL REFERENCES saved_moment_media(media_id) ON DELETE CASCADE, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS saved_playback_sessions_media_idx ON saved_playback_sessions(media_id)",
           "PRAGMA user_version = 9",
       }},
      {9, 10,
       {
           "CREATE TABLE IF NOT EXISTS media_skip_ranges ("
           "id TEXT PRIMARY KEY, "
           "media_id TEXT NOT NULL REFERENCES saved_moment_media(media_id) ON DELETE CASCADE, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS media_skip_ranges_media_idx ON media_skip_ranges(media_id)",
           "PRAGMA user_version = 10",
       }},
      {10, 11, {"PRAGMA user_version = 11"}},
      {11, 12,
       {
           "CREATE TABLE IF NOT EXISTS family_visibility ("
           "media_id TEXT PRIMARY KEY, "
           "visible INTEGER NOT NULL DEFAULT 0 CHECK(visible IN (0, 1)), "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "CREATE INDEX IF NOT EXISTS family_visibility_visible_idx ON family_visibility(visible)",
           "CREATE TABLE IF NOT EXISTS family_media_user_metadata ("
           "id TEXT PRIMARY KEY, "
           "metadata_version INTEGER NOT NULL, "
           "protected BLOB NOT NULL, "
           "created_ms INTEGER NOT NULL, "
           "updated_ms INTEGER NOT NULL"
           ") STRICT",
           "PRAGMA user_version = 12",
       }},
      {12, 13,
       {
           "CREATE TABLE IF NOT EXISTS maintenance_state ("
           "key TEXT PRIMARY KEY, "
           "version INTEGER NOT NULL, "
           "completed_ms INTEGER NOT NULL"
           ") STRICT",
           "PRAGMA user_version = 13",
       }},
  };
  // Callers share this one list. The reference stays good after the call because the vector is
  // static, and the string views inside it point at literals, which last as long as the program.
  // Changing the text of an existing step does not reach files whose user_version is already past
  // it, so a layout change for those files needs a further entry at the end, starting at 13 and
  // setting its own user_version last.
  return steps;
}

}  // namespace zelvane::catalogue
