// The sentences the page shows for the program's error keys and state
// codes whose own text is the program's internal wording ("catalogue: not
// found", "drive_missing"). Every key and code the program can send is
// listed at build time (src/generated/codes.ts); the unit tests fail on one
// that has no sentence here or in the message table.
import { t } from "./messages";

const damagedFile =
  "A protected file could not be read or written safely. Nothing was changed; check the drive and try again.";
const writeFailed = "Zelvane could not write the protected file. Check that the drive has room and is connected, then try again.";
const randomFailed = "Zelvane could not make the keys it needs. Restart Zelvane and try again.";
const fastFailed =
  "A Fast Mode file could not be changed safely. It was left as it was; check the drive and try again.";
const catalogueFailed = "The library's records could not be read. Lock the library, unlock it again and try once more.";
const serverState = "The saved settings of Server mode could not be read. Set Server mode up again in Settings.";
const serverEntry = "This entry of Server mode is not valid. Remove it and add it again.";
const serverTLS = "Server mode's security certificate could not be used. Turn Server mode off and on again to make a new one.";
const playbackFailed = "Playback could not start. Close the player and try again.";
const secureProvider = "Protected playback needs VLC. Install VLC, or choose Play in the window.";

// Error keys whose table text is not a sentence a person can act on.
export const errorKeyTexts: Readonly<Record<string, string>> = {
  "errors.internal_backend.catalogue_damaged": "The library's records are damaged. Restore the library from a backup or its recovery file.",
  "errors.internal_backend.catalogue_empty": "The library's records are empty. Restore the library from a backup or its recovery file.",
  "errors.internal_backend.catalogue_foreign": "These records belong to another library. Choose the library they were made with.",
  "errors.internal_backend.catalogue_get_indexed_media_w": catalogueFailed,
  "errors.internal_backend.catalogue_invalid_record": "A record of the library does not match its file. Refresh the library and try again.",
  "errors.internal_backend.catalogue_missing": "The library's records are missing. Restore the library from a backup or its recovery file.",
  "errors.internal_backend.catalogue_not_found": "This item is no longer in the library. Refresh the list and try again.",
  "errors.internal_backend.catalogue_open_private_record_w": catalogueFailed,
  "errors.internal_backend.cryptofile_authentication_failed":
    "This protected file could not be opened with the library's keys: it was changed, or it belongs to another library.",
  "errors.internal_backend.cryptofile_file_is_closed": "The protected file was closed meanwhile. Try again.",
  "errors.internal_backend.cryptofile_invalid_format": "This file is not a protected file that Zelvane can open.",
  "errors.internal_backend.cryptofile_invalid_range": damagedFile,
  "errors.internal_backend.fast_conceal_file_changed":
    "This Fast Mode file was changed by another program, so Zelvane left it as it is.",
  "errors.internal_backend.fast_conceal_fingerprint_w": fastFailed,
  "errors.internal_backend.fast_conceal_flush_w": fastFailed,
  "errors.internal_backend.fast_conceal_invalid_recovery_plan": fastFailed,
  "errors.internal_backend.fast_conceal_repair_flush_w": fastFailed,
  "errors.internal_backend.fast_conceal_repair_region_w": fastFailed,
  "errors.internal_backend.fast_conceal_verify_region_w": fastFailed,
  "errors.internal_backend.fast_conceal_write_region_w": fastFailed,
  "errors.internal_backend.file_lock_exclusive_open_w":
    "Another program has this file open. Close it there and try again.",
  "errors.internal_backend.file_lock_path_w": "This file could not be opened. Check that it is still there and try again.",
  "errors.internal_backend.generate_asset_id_w": randomFailed,
  "errors.internal_backend.generate_encryption_material_w": randomFailed,
  "errors.internal_backend.generate_private-header_nonce_w": randomFailed,
  "errors.internal_backend.read_plaintext_chunk_w": "The original file could not be read to the end. Check the drive and try again.",
  "errors.internal_backend.record_destination_end_w": writeFailed,
  "errors.internal_backend.reserve_private_header_w": writeFailed,
  "errors.internal_backend.restore_destination_position_w": writeFailed,
  "errors.internal_backend.secureblob_authentication_failed":
    "Saved data could not be opened with the library's keys: it was changed, or it belongs to another library.",
  "errors.internal_backend.secureblob_generate_nonce_w": randomFailed,
  "errors.internal_backend.secureblob_invalid_format": "Saved data of the library is damaged and could not be read.",
  "errors.internal_backend.seek_destination_w": writeFailed,
  "errors.internal_backend.seek_private_header_w": writeFailed,
  "errors.internal_backend.write_chunk_length_w": writeFailed,
  "errors.internal_backend.write_encrypted_chunk_w": writeFailed,
  "errors.internal_backend.write_private_header_w": writeFailed,
  "errors.internal_backend.write_public_envelope_w": writeFailed,
  "errors.internal_backend.write_wrapped_file_key_w": writeFailed,
  "errors.legal.the_software_licence_agreement_must_be_accepted_before_continuing":
    "Accept the licence agreement before you continue.",
  "errors.manage_media.developer_diagnostics_location_is_unavailable":
    "The folder for developer diagnostics is not available. Choose another folder.",
  "errors.manage_media.fast_conceal_verification_failed_because_the_original_path_is_still":
    "The Fast Mode file could not be checked because its original name is still in use. Rename or move the other file and try again.",
  "errors.manage_media.library_application_data_path_is_empty":
    "Zelvane has no folder for its data. Sign in to a normal user account and start Zelvane again.",
  "errors.manage_media.library_application_data_path_w":
    "Zelvane's data folder could not be used. Check that your home folder can be written to.",
  "errors.manage_media.library_create_application_data_w":
    "Zelvane's data folder could not be made. Check that your home folder can be written to.",
  "errors.manage_media.library_open_developer_diagnostics_w":
    "The developer diagnostics could not be opened. Choose another folder.",
  "errors.manage_media.library_profile_is_locked": "The library is locked. Unlock it and try again.",
  "errors.networking.remote_client_invalid_private_server_address":
    "This address is not a server on your own network. Check the address and try again.",
  "errors.networking.server_mode_already_running": "Server mode is already on.",
  "errors.networking.server_mode_decode_state_w": serverState,
  "errors.networking.server_mode_duplicate_known_server": "This server is already in the list.",
  "errors.networking.server_mode_duplicate_remembered_server": "This server is already remembered.",
  "errors.networking.server_mode_duplicate_trusted_device": "This device is already trusted.",
  "errors.networking.server_mode_encrypted_state_exceeds_limits":
    "Server mode keeps too many entries. Remove devices or servers you no longer use.",
  "errors.networking.server_mode_generate_server_id_w": randomFailed,
  "errors.networking.server_mode_generate_tls_key_w": randomFailed,
  "errors.networking.server_mode_invalid_browser_trust_certificate_reference": serverTLS,
  "errors.networking.server_mode_invalid_casting_settings": "These casting settings are not valid. Check them and save again.",
  "errors.networking.server_mode_invalid_encrypted_state": serverState,
  "errors.networking.server_mode_invalid_known_server": serverEntry,
  "errors.networking.server_mode_invalid_persisted_tls_certificate": serverTLS,
  "errors.networking.server_mode_invalid_remembered_server": serverEntry,
  "errors.networking.server_mode_invalid_request": "The other device sent a request Zelvane cannot answer. Update Zelvane on both devices.",
  "errors.networking.server_mode_invalid_server_id": serverEntry,
  "errors.networking.server_mode_invalid_tls_private_key": serverTLS,
  "errors.networking.server_mode_invalid_trusted_device": serverEntry,
  "errors.networking.server_mode_open_encrypted_state_w": serverState,
  "errors.networking.server_mode_state_path_is_empty": serverState,
  "errors.networking.server_mode_unavailable": "Server mode is not available now. Unlock the library and try again.",
  "errors.networking.server_mode_unavailable.3": "Server mode is not available now. Unlock the library and try again.",
  "errors.networking.server_mode_unsupported_tls_private_key": serverTLS,
  "errors.other.another_media_operation_is_already_running":
    "Other media work is running. Wait until it ends, then try again.",
  "errors.other.feature_is_not_available_in_this_build": "{feature} is not available in this version of Zelvane.",
  "errors.other.only_a_paused_operation_can_be_resumed": "Only paused work can be resumed.",
  "errors.other.there_is_no_pausable_protection_operation_running": "No protection work is running that could be paused.",
  "errors.other.this_saved_operation_type_cannot_be_resumed": "This saved work cannot be resumed. Start it again.",
  "errors.other.zelvane_is_still_starting": "Zelvane is still starting. Try again in a moment.",
  "errors.player.bookfile_corrupt_book": "This book is damaged and cannot be opened.",
  "errors.player.no_compatible_installed_secure_playback_provider_is_available": secureProvider,
  "errors.player.playback_adaptive_buffer_is_closed": playbackFailed,
  "errors.player.playback_bind_loopback_w": playbackFailed,
  "errors.player.playback_session_unavailable": "This playback has ended. Press Play again.",
  "errors.player.secure_playback_preparation_did_not_reach_the_required_vlc_prebuffer":
    "VLC did not get ready to play in time. Try again.",
  "errors.player.secure_playback_preparation_w": playbackFailed,
  "errors.player.secure_playback_provider_consent_is_required": "Allow Zelvane to open this item in VLC first.",
  "errors.recovery.library_recovery_file_cannot_be_saved_in_the_library_data_folder":
    "The recovery file cannot be saved in the library's own data folder. Choose another place.",
  "errors.recovery.media_lifecycle_operation_refused_because_an_external_workspace_copy_requires":
    "A readable copy of this item is out in a workspace. Take it back or review it under Workspaces first.",
  "errors.recovery.media_lifecycle_operation_refused_because_managed_work_is_incomplete_or":
    "Other media work is not finished yet. Let it finish (see Activity), then try again.",
  "errors.recovery.one_or_more_media_items_could_not_be_unlisted_safely":
    "Some items could not be removed from the library safely; they stay listed.",
  "errors.recovery.only_a_queued_restore_can_be_removed_from_the_restore":
    "Only a restore that is still waiting can be taken off the list.",
  "errors.recovery.original_storage_location_is_unavailable":
    "The drive or folder this item belongs to is not available. Connect it and try again.",
  "errors.recovery.restore_state_changed_refresh_the_activity_list_and_try_again":
    "The restore changed meanwhile. Refresh the activity list and try again.",
  "errors.recovery.this_restore_is_no_longer_waiting_in_the_queue": "This restore is no longer waiting; it has started or ended.",
  "errors.settings.thumbnail_extraction_dependency_not_detected":
    "FFmpeg was not found. Install FFmpeg, or choose where it is in Settings.",
  "errors.settings.thumbnail_extraction_executable_is_invalid":
    "The chosen program is not FFmpeg. Choose the FFmpeg program in Settings.",
  "errors.unlock.catalogue_unreadable":
    "The password was accepted, but the library's records could not be read. Your protected files are untouched.",
  "errors.shared_vault.server_mode_invalid_identity_key":
    "The other library's identity could not be checked. Start the sharing again on both computers.",
};

// Why a storage location is, or is not, available.
export const availabilityTexts: Readonly<Record<string, string>> = {
  available_original: "Available at its place.",
  available_relocated: "Available at its new place.",
  drive_missing: "Its drive is not connected.",
  folder_missing: "Its folder is not there.",
  identity_reconciliation_required: "A drive like its own is connected; check that it is the same one.",
};

// Why an item of a batch (restore and remove, remove, delete) did not go through.
export const lifecycleCodeTexts: Readonly<Record<string, string>> = {
  fast_unlist_forbidden: "A Fast Mode item can only leave the library after it was restored to a plain file.",
  operation_failed: "The item could not be changed. Try again.",
  storage_unavailable: "The item's drive or folder is not available. Connect it and try again.",
  unsafe_state: "Other media work is not finished yet. Let it finish (see Activity), then try again.",
  workspace_copy_requires_review: "A readable copy of the item is out in a workspace. Take it back under Workspaces first.",
};

// Why a thumbnail could not be made.
export const thumbnailCodeTexts: Readonly<Record<string, string>> = {
  AllCandidatesUnusable: "No frame of the video could be used.",
  AssetNotFound: "The item is no longer in the library.",
  CacheCorrupt: "The saved thumbnail was damaged; make a new one.",
  CacheLocationUnavailable: "The thumbnails' folder is not available. Choose another folder in Settings.",
  Cancelled: "Making the thumbnail was stopped.",
  CandidateOutputLimit: "The video's frames were too large to use.",
  CandidateTimeout: "Reading a frame of the video took too long.",
  ConcurrentThumbnailJob: "Thumbnails are being made already. Wait until that ends.",
  DurationUnavailable: "The video's length could not be read.",
  FFmpegHealthCheckFailed: "FFmpeg did not work when Zelvane tried it. Check FFmpeg in Settings.",
  FFmpegInvalidExecutable: "The chosen program is not FFmpeg. Choose the FFmpeg program in Settings.",
  FFmpegNotDetected: "FFmpeg was not found. Install FFmpeg, or choose where it is in Settings.",
  FallbackCacheFull: "The thumbnails' spare folder is full. Free some room or choose another folder.",
  GenerationFailed: "The thumbnail could not be made.",
  InvalidAssetState: "This item cannot have a thumbnail now.",
  Locked: "The library is locked. Unlock it and try again.",
  NoCandidateFrame: "No frame of the video could be read.",
  PrimaryCacheUnavailable: "The thumbnails' folder is not available now.",
  SessionRevoked: "The item was closed meanwhile. Try again.",
  SourceChanged: "The file changed while its thumbnail was made. Try again.",
  SourceMissing: "The file is not there any more.",
  ThumbnailUnavailable: "There is no thumbnail for this item now.",
};

const groups: Readonly<Record<string, Readonly<Record<string, string>>>> = {
  availability: availabilityTexts,
  lifecycle: lifecycleCodeTexts,
  thumbnail: thumbnailCodeTexts,
};

// The sentence for one code of a group; an unknown one gets the one plain
// sentence, never the code itself.
export function codeText(group: string, code: string): string {
  const table = groups[group];
  if (table && Object.prototype.hasOwnProperty.call(table, code)) return table[code] as string;
  return t.errors.fallback;
}

// Errors without a key that come from the operating system or the library's
// plain values, by their text.
const plainTexts: ReadonlyArray<readonly [RegExp, string]> = [
  [/^library: no stable supported media found$/, "No media to import was found here: the folder is empty, holds no files Zelvane can protect, or they are in the library already."],
  [/: no such file or directory$/i, "This folder or file does not exist. Check its name, or connect the drive it is on."],
  [/: permission denied$/i, "Zelvane may not open this folder or file. Check its permissions."],
  [/: not a directory$/i, "This is not a folder. Choose a folder."],
  [/^server mode: authentication failed$/, "The password was not accepted."],
];

// A text a person can read as it is: it begins with a capital and is no
// "area: detail" line of the program's own.
export function readableText(text: string): boolean {
  return /^[A-Z“"]/u.test(text) && !/^[\p{L}\p{N} ._-]{1,40}: [a-z]/u.test(text) && !/\b[a-z]+_[a-z_]+\b/.test(text);
}

// The refusals of the library and of its services ("library: a tag with
// that name already exists") are written for people once their area is
// dropped, and the cause they wrap after a further colon is left off. A
// step naming a path or a code ("library: open /x: ...") is no refusal,
// nor are the lower layers' lines (catalogue, files).
const refusalAreas = /^(?:library|remote client|background service|server mode|shared vault|playback|workspace): ([a-z][^:]*)(?:: .*)?$/s;
function libraryRefusal(s: string): string {
  const m = refusalAreas.exec(s);
  const rest = (m?.[1] ?? "").trim();
  if (rest.split(" ").length < 3 || /[/\\]|\b[a-z]+_[a-z_]+\b/.test(rest)) return "";
  return rest.charAt(0).toUpperCase() + rest.slice(1) + (/[.!?]$/.test(rest) ? "" : ".");
}

// What the page shows for an error that carries no key.
export function plainErrorText(text: string | undefined): string {
  const s = (text ?? "").trim();
  for (const [pattern, sentence] of plainTexts) if (pattern.test(s)) return sentence;
  const refusal = libraryRefusal(s);
  if (refusal) return refusal;
  return s !== "" && readableText(s) ? s : t.errors.fallback;
}
