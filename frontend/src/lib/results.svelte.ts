// The search result as the list sees it: the total and the pages loaded so
// far. Pages are fetched as the list scrolls to them; a new search starts a
// new generation, and replies of an older one are dropped.
import type { AssetView, SearchRequest, SearchResult } from "./types";

export const pageSize = 200;

export type Search = (request: SearchRequest) => Promise<SearchResult>;

export class Results {
  total = $state(0);
  // Bumped whenever a page arrives; the list re-reads `items` then.
  version = $state(0);
  loaded = $state(false);
  error = $state("");
  // Raw on purpose: a large library is not made reactive item by item.
  items = new Map<number, AssetView>();
  private generation = 0;
  private inFlight = new Set<number>();
  private query: SearchRequest = { version: 1 };

  constructor(private readonly search: Search) {}

  // Starts the search afresh and loads its first page.
  async reset(query: SearchRequest): Promise<void> {
    this.clear();
    this.query = { ...query };
    await this.loadPage(0);
  }

  // Reads the same search again because the library changed: the rows on
  // screen stay until the new first page replaces them, so the list does
  // not flash empty. True when its page is the one shown; false when a newer
  // search or a lock came first and the rows are not this read's.
  refresh(query: SearchRequest): Promise<boolean> {
    this.generation++;
    this.inFlight.clear();
    this.query = { ...query };
    return this.loadPage(0, true);
  }

  // Empties everything (the library was locked), and drops the replies of
  // every page still on its way.
  clear(): void {
    this.generation++;
    this.items = new Map();
    this.inFlight.clear();
    this.total = 0;
    this.loaded = false;
    this.error = "";
    this.version++;
  }

  // Makes sure the items from `first` to `last` (inclusive) are loaded or
  // on their way.
  ensure(first: number, last: number): void {
    if (!this.loaded) return;
    const end = Math.min(last, this.total - 1);
    for (let p = Math.floor(Math.max(0, first) / pageSize); p * pageSize <= end; p++) {
      if (!this.items.has(p * pageSize) && !this.inFlight.has(p)) void this.loadPage(p);
    }
  }

  get(index: number): AssetView | undefined {
    return this.items.get(index);
  }

  // The loaded item with this id, if its page is loaded.
  find(id: string): AssetView | undefined {
    for (const item of this.items.values()) if (item.id === id) return item;
    return undefined;
  }

  private async loadPage(page: number, replace = false): Promise<boolean> {
    const generation = this.generation;
    this.inFlight.add(page);
    try {
      const result = await this.search({ ...this.query, offset: page * pageSize, limit: pageSize });
      if (generation !== this.generation) return false;
      // Where a reply came in, for the bench that times the first rendered page.
      if (page === 0) performance.mark("zelvane:first-page-reply");
      if (replace) this.items = new Map();
      result.items.forEach((item, i) => this.items.set(page * pageSize + i, item));
      this.total = result.total;
      this.loaded = true;
      this.error = "";
      return true;
    } catch (e) {
      if (generation !== this.generation) return false;
      this.error = e instanceof Error ? e.message : String(e);
      this.loaded = true;
      return true;
    } finally {
      if (generation === this.generation) {
        this.inFlight.delete(page);
        this.version++;
      }
    }
  }
}
