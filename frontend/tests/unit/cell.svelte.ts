// A list row as the list hands it to its cells: a new object at each read
// of the library, with the same item in it or another.
export const row = $state({ item: { id: "a", mediaType: "video" } });
