// The thumbnails the list shows: one loopback image per item, asked for
// once and kept while the page lives; an item without a current thumbnail
// is remembered as such until the thumbnails are asked for again.
import { client } from "./client";

const known = new Map<string, Promise<string>>();
// The answers already in, so a cell can show them without waiting a turn.
const answered = new Map<string, string>();

export function thumbnailURL(id: string): Promise<string> {
  let url = known.get(id);
  if (!url) {
    url = client.call("StartThumbnailPlayback", id).then(
      (s) => s.url,
      () => "",
    );
    url.then((u) => {
      if (known.get(id) === url) answered.set(id, u);
    });
    known.set(id, url);
  }
  return url;
}

// The item's thumbnail address if it is already known ("" for an item
// known to have none), else undefined.
export function knownThumbnailURL(id: string): string | undefined {
  return answered.get(id);
}

// After a rebuild, a regeneration or a failed load: ask again.
export function forgetThumbnails(id?: string): void {
  if (id === undefined) {
    known.clear();
    answered.clear();
  } else {
    known.delete(id);
    answered.delete(id);
  }
}
