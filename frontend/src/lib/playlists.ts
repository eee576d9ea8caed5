// The page's playlists: each call returns the view the program sends back,
// and the session's copy is replaced by it, so the list shows what is
// stored and nothing the page guessed.
import { client, errorText } from "./client";
import { session } from "./session.svelte";
import type { PlaylistView } from "./types";

// Returns the error text, or "" on success.
async function attempt(work: () => Promise<void>): Promise<string> {
  const lib = session.library;
  try {
    await work();
    return "";
  } catch (e) {
    // A lock meanwhile dropped the values; nothing to report then.
    return session.library === lib ? errorText(e) : "";
  }
}

function replace(view: PlaylistView): void {
  const lib = session.library;
  const i = lib.playlists.findIndex((p) => p.id === view.id);
  if (i < 0) lib.playlists = [...lib.playlists, view];
  else lib.playlists = lib.playlists.map((p) => (p.id === view.id ? view : p));
}

export function loadPlaylists(): Promise<string> {
  return attempt(async () => {
    const lib = session.library;
    const list = await client.call("ListPlaylists");
    if (session.library !== lib) return;
    lib.playlists = list;
    if (!list.some((p) => p.id === lib.playlistId)) lib.playlistId = list[0]?.id ?? "";
  });
}

export function createPlaylist(name: string): Promise<string> {
  return attempt(async () => {
    const view = await client.call("CreatePlaylist", name);
    replace(view);
    session.library.playlistId = view.id;
  });
}

export function addToPlaylist(playlistId: string, itemId: string): Promise<string> {
  return attempt(async () => replace(await client.call("AddPlaylistItem", playlistId, itemId)));
}

export function removeFromPlaylist(playlistId: string, entryId: string): Promise<string> {
  return attempt(async () => replace(await client.call("RemovePlaylistItem", playlistId, entryId)));
}

// Moves one entry by `step` places; the program takes the full new order.
export function moveInPlaylist(view: PlaylistView, entryId: string, step: number): Promise<string> {
  const ids = view.items.map((i) => i.id);
  const from = ids.indexOf(entryId);
  const to = from + step;
  if (from < 0 || to < 0 || to >= ids.length) return Promise.resolve("");
  ids.splice(to, 0, ...ids.splice(from, 1));
  return attempt(async () => replace(await client.call("ReorderPlaylist", view.id, ids)));
}

export function deletePlaylist(playlistId: string): Promise<string> {
  return attempt(async () => {
    await client.call("DeletePlaylist", playlistId);
    const lib = session.library;
    lib.playlists = lib.playlists.filter((p) => p.id !== playlistId);
    if (lib.playlistId === playlistId) lib.playlistId = lib.playlists[0]?.id ?? "";
  });
}
