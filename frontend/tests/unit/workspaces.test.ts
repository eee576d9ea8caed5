import { describe, expect, it } from "vitest";
import { progressPercent, shapeWorkspace, workspaceActions, type WorkspaceProgress } from "../../src/lib/workspaces";

describe("workspace actions", () => {
  it.each([
    ["releasing", true, ["recover", "reveal"]],
    ["unprotected", false, ["review", "reprotect", "leave", "launch", "reveal"]],
    ["left_unprotected", false, ["review", "reprotect", "launch", "reveal"]],
    ["reprotecting", true, ["recover", "reprotect", "reveal"]],
    ["error", false, ["reveal"]],
  ])("%s offers what the program accepts", (state, needsRecovery, want) => {
    expect(workspaceActions({ state, needsRecovery })).toEqual(want);
  });
});

describe("workspace records", () => {
  it("reads null lists as empty and clamps progress", () => {
    expect(shapeWorkspace({ id: "w", entries: null }).entries).toEqual([]);
    const p = (overallProgress: number) => ({ overallProgress }) as WorkspaceProgress;
    expect(progressPercent(null)).toBe(0);
    expect(progressPercent(p(50))).toBe(50);
    expect(progressPercent(p(140))).toBe(100);
  });
});
