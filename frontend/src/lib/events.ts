// Every event the host sends, with its payload, subscribed in this one
// place. `subscribe` hands back the function that ends the subscription;
// components call it when they unmount (see `useEvent`).
import { onDestroy } from "svelte";
import { bridge } from "./bridge";
import {
  applyShape,
  shapes,
  type AuthenticationState,
  type ExternalPlaybackEvent,
  type ImportProgress,
  type RestoreProgress,
  type TaskView,
} from "./types";
import type { RecoveryProgress } from "./recovery";
import type { WorkspaceProgress } from "./workspaces";

export type LockReason = "BossKey" | "Inactivity" | "WindowsSuspend" | "WindowsSessionLock";

export interface Events {
  "authentication-state": AuthenticationState;
  "security-lock": LockReason;
  "storage-library-changed": Record<string, unknown> | null;
  "startup-library-changed": null;
  "import-progress": ImportProgress;
  "restore-progress": RestoreProgress;
  "restore-queue-changed": TaskView[];
  "restore-library-changed": { taskId: string; rootId: string; state: string };
  "recovery-progress": RecoveryProgress;
  "workspace-progress": WorkspaceProgress;
  "external-playback": ExternalPlaybackEvent;
  "file-drop": { paths: string[] };
}

export type EventName = keyof Events;

// Payload repairs, as for results: lists may come as null.
const payloadShapes: Partial<Record<EventName, (v: unknown) => unknown>> = {
  "restore-queue-changed": (v) => applyShape(shapes.TaskViewList, v),
  "file-drop": (v) => applyShape({ fields: { paths: { list: "any" } } }, v ?? {}),
  "storage-library-changed": (v) => v ?? null,
  "startup-library-changed": () => null,
};

export function subscribe<E extends EventName>(name: E, handler: (payload: Events[E]) => void): () => void {
  const b = bridge();
  if (!b) return () => {};
  const fix = payloadShapes[name];
  return b.on(name, (payload) => handler((fix ? fix(payload) : payload) as Events[E]));
}

// For a component: subscribes now, ends the subscription when it unmounts.
export function useEvent<E extends EventName>(name: E, handler: (payload: Events[E]) => void): void {
  const stop = subscribe(name, handler);
  onDestroy(stop);
}
