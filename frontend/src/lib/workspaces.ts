// The External Workspace as the page sees it: the plan of a release, the
// workspaces and their files, the progress of their long runs, and which
// actions each state allows.
import { applyShape, type Shape } from "./types";
import type { WireMessage } from "./bridge";

export interface WorkspacePlanItem {
  assetId: string;
  name: string;
  relativePath: string;
  size: number;
  collision: boolean;
}

export interface WorkspacePlan {
  destination: string;
  requiredBytes: number;
  freeBytes: number;
  canProceed: boolean;
  items: WorkspacePlanItem[];
  collisions: string[];
  warning: string;
  warningIdentity?: WireMessage;
}

export interface WorkspaceEntryView {
  id: string;
  assetId: string;
  name: string;
  relativePath: string;
  size: number;
  classification: string;
  released: boolean;
  complete: boolean;
}

export type WorkspaceState = "releasing" | "unprotected" | "reprotecting" | "left_unprotected" | "complete" | "error";

export interface WorkspaceView {
  id: string;
  state: WorkspaceState | string;
  rootPath: string;
  createdUnixMs: number;
  updatedUnixMs: number;
  filesTotal: number;
  filesReleased: number;
  needsRecovery: boolean;
  plaintextWarning: string;
  entries: WorkspaceEntryView[];
}

export interface WorkspaceProgress {
  workspaceId: string;
  operation: "release" | "review" | "reprotect" | string;
  phase: string;
  detail: string;
  detailMessage?: WireMessage;
  currentName: string;
  fileIndex: number;
  fileTotal: number;
  filesCompleted: number;
  bytesProcessed: number;
  bytesTotal: number;
  overallProgress: number;
}

const viewShape: Shape = { fields: { entries: { list: "any" } } };
export const workspaceShapes = {
  WorkspacePlan: { fields: { items: { list: "any" }, collisions: { list: "any" } } },
  WorkspaceView: viewShape,
  WorkspaceViewList: { list: viewShape },
} as const satisfies Record<string, Shape>;

export function shapeWorkspace(v: unknown): WorkspaceView {
  return applyShape(workspaceShapes.WorkspaceView, v) as WorkspaceView;
}

export type WorkspaceAction = "review" | "recover" | "reprotect" | "leave" | "launch" | "reveal";

// What the program accepts in each state; anything else it refuses with
// "workspace is not in the required state", so the page does not offer it.
export function workspaceActions(v: Pick<WorkspaceView, "state" | "needsRecovery">): WorkspaceAction[] {
  const out: WorkspaceAction[] = [];
  const open = v.state === "unprotected" || v.state === "left_unprotected";
  if (v.needsRecovery) out.push("recover");
  if (open) out.push("review");
  if (open || v.state === "reprotecting") out.push("reprotect");
  if (v.state === "unprotected") out.push("leave");
  if (open) out.push("launch");
  out.push("reveal");
  return out;
}

// The run's progress bar, 0 to 100.
export function progressPercent(p: WorkspaceProgress | null): number {
  if (!p) return 0;
  return Math.max(0, Math.min(100, Math.round(p.overallProgress)));
}
