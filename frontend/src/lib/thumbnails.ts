// The thumbnails the list shows: one loopback image per item, asked for
// once and kept while the page lives; an item without a current thumbnail
// is remembered as such until the thumbnails are asked for again.
import { client } from "./client";

const known = new Map<string, Promise<string>>();

export function thumbnailURL(id: string): Promise<string> {
  let url = known.get(id);
  if (!url) {
    url = client.call("StartThumbnailPlayback", id).then(
      (s) => s.url,
      () => "",
    );
    known.set(id, url);
  }
  return url;
}

// After a rebuild, a regeneration or a failed load: ask again.
export function forgetThumbnails(id?: string): void {
  if (id === undefined) known.clear();
  else known.delete(id);
}
