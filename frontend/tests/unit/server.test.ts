import { describe, expect, it } from "vitest";
import { castItemName, normaliseStatus, parsePort, startFailureCategory } from "../../src/lib/server";

describe("the port field", () => {
  it.each([
    ["", 43721],
    ["  ", 43721],
    ["43721", 43721],
    [" 8443 ", 8443],
    ["1", 1],
    ["65535", 65535],
    ["0", null],
    ["65536", null],
    ["-1", null],
    ["80a", null],
    ["1e3", null],
    ["123456", null],
  ])("%j reads as %j", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

describe("the status as the program answers it", () => {
  it("reads the empty status's null lists as empty", () => {
    const s = normaliseStatus({
      state: "",
      reachability: "",
      addresses: null as unknown as string[],
      sessions: null as unknown as [],
      providers: null,
    });
    expect(s.state).toBe("Off");
    expect(s.addresses).toEqual([]);
    expect(s.sessions).toEqual([]);
    expect(s.pendingPairings).toEqual([]);
    expect(s.casting).toEqual({ enabled: false, consentGranted: false, sendRealTitle: false });
    expect(s.providers).toBeNull();
  });
  it("names a taken port apart from other failures", () => {
    expect(startFailureCategory("server mode: bind 10.0.0.2:80: listen tcp 10.0.0.2:80: bind: address already in use")).toBe(
      "port_in_use",
    );
    expect(startFailureCategory("server mode: no approved network address")).toBe("listener_start_failed");
  });
});

describe("a cast row's item", () => {
  it.each([
    [{ itemName: "Harbour walk.mp4" }, "Harbour walk.mp4"],
    [{}, "An item of this library"],
    [{ itemName: "  " }, "An item of this library"],
    // The status's media id is never shown in the name's place.
    [{ itemName: undefined, mediaId: "0123456789abcdef0123456789abcdef" }, "An item of this library"],
  ])("%j is called %j", (cast, name) => {
    expect(castItemName(cast)).toBe(name);
  });
});
