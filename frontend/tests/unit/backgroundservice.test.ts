// The background service section reads the status every 5 s beside the
// changes the user asks for: a read that began before a change and is
// answered after it does not put the older status over the change's answer.
import { flushSync, mount, tick, unmount } from "svelte";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { BackgroundServiceStatus } from "../../src/lib/backgroundservice";

type Pending = { operation: string; answer: (value: unknown) => void };
const pending: Pending[] = [];
const held = (operation: string) =>
  new Promise((answer) => {
    pending.push({ operation, answer });
  });
vi.mock("../../src/lib/client", async (original) => {
  const real = await original<typeof import("../../src/lib/client")>();
  return {
    ...real,
    client: {
      call: (operation: string) => held(operation),
      callPartial: (operation: string) => held(operation),
    },
  };
});

const { default: BackgroundService } = await import("../../src/components/BackgroundService.svelte");

function status(over: Partial<BackgroundServiceStatus>): BackgroundServiceStatus {
  return {
    version: 1,
    installation: "INSTALLED_STOPPED_OR_DISABLED",
    mode: "OFF",
    configuredMode: "OFF",
    modeInEffect: true,
    serviceRunning: false,
    library: "LOCKED",
    server: "UNAVAILABLE",
    lan: "UNAVAILABLE",
    unlockRequired: false,
    canInstall: false,
    canRemove: true,
    updateRequired: false,
    canUpdate: false,
    updateInProgress: false,
    ...over,
  };
}

// Answers the oldest held call to the operation.
async function answer(operation: string, value: unknown) {
  const i = pending.findIndex((p) => p.operation === operation);
  expect(i, `a held ${operation}`).toBeGreaterThanOrEqual(0);
  pending.splice(i, 1)[0]!.answer(value);
  await tick();
  flushSync();
}

const el = (testid: string) => document.querySelector<HTMLElement>(`[data-testid=${testid}]`);

describe("the background service section", () => {
  let component: ReturnType<typeof mount> | undefined;
  beforeEach(() => {
    vi.useFakeTimers();
    pending.length = 0;
    document.body.innerHTML = "";
  });
  afterEach(() => {
    if (component) unmount(component);
    component = undefined;
    vi.useRealTimers();
  });

  it("keeps a change's answer over a status read begun before the change", async () => {
    component = mount(BackgroundService, { target: document.body });
    flushSync();
    await answer("GetBackgroundServiceStatus", status({}));
    expect(el("bg-mode")?.dataset.mode).toBe("OFF");

    // The next regular read is under way when the user changes the mode.
    vi.advanceTimersByTime(5000);
    expect(pending.map((p) => p.operation)).toEqual(["GetBackgroundServiceStatus"]);
    el("bg-mode-ALWAYS_ON")?.click();
    flushSync();
    el("bg-set-mode")?.click();
    flushSync();
    await answer("SetBackgroundServiceMode", { value: status({ configuredMode: "ALWAYS_ON" }), error: null });
    expect(el("bg-mode")?.dataset.mode).toBe("ALWAYS_ON");

    // The read answers with the status from before the change.
    await answer("GetBackgroundServiceStatus", status({}));
    expect(el("bg-mode")?.dataset.mode).toBe("ALWAYS_ON");

    // A read begun after the change is shown.
    vi.advanceTimersByTime(5000);
    await answer("GetBackgroundServiceStatus", status({ configuredMode: "ALWAYS_ON", installation: "INSTALLED_RUNNING" }));
    expect(el("bg-installation")?.dataset.state).toBe("INSTALLED_RUNNING");
  });
});
