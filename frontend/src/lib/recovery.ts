// The recovery tools as the page sees them: removed media, the drives a
// scan may search, the result of a moved-media scan and its progress.
import { applyShape, type Shape } from "./types";
import type { WireMessage } from "./bridge";

export interface RemovedProtectedMediaView {
  id: string;
  assetId?: string;
  name: string;
  protectedFilename: string;
  mimeType?: string;
  mediaType: string;
  plaintextSize: number;
  protectedSize: number;
  source: string;
  status: string;
  detail: string;
  detailMessage?: WireMessage;
  canRestore: boolean;
}

export interface DiscoveryLocation {
  path: string;
  label: string;
  kind: string;
  capacity: number;
}

export interface MovedCandidate {
  diagnosticScanId?: string;
  diagnosticCandidateId?: string;
  assetId: string;
  name: string;
  mediaType: string;
  previousRoot?: string;
  foundRoot: string;
  candidatePath: string;
  protectedSize: number;
  canReconnect?: boolean;
  canAdopt?: boolean;
  status: string;
  detail: string;
  duplicateCopies?: number;
  protectionMode: string;
  reasonCode: string;
}

export interface UnavailableCandidate {
  name: string;
  foundRoot: string;
  candidatePath: string;
  status: string;
  detail: string;
  protectionMode?: string;
  reasonCode: string;
}

export interface MovedMediaScanResult {
  scanId: string;
  cancelled: boolean;
  candidates: MovedCandidate[];
  adoptionCandidates: MovedCandidate[];
  cannotAdd: UnavailableCandidate[];
  protectedExamined: number;
  directoriesExamined: number;
  filesExamined: number;
  alreadyPresent: number;
}

export interface RecoveryProgress {
  operation: string;
  phase: string;
  detail: string;
  detailMessage?: WireMessage;
  name?: string;
  location?: string;
  itemIndex?: number;
  itemTotal?: number;
  bytesProcessed?: number;
  bytesTotal?: number;
  directoriesInspected?: number;
  filesInspected?: number;
  fullyProtectedFound?: number;
  fastProtectedFound?: number;
  otherFiles?: number;
}

export interface ProtectedMediaBatchResult {
  requested: number;
  completed: number;
  reconnected: number;
  adopted: number;
  failed: number;
  cancelled: boolean;
  failures: { assetId: string; candidatePath: string; reasonCode: string }[];
}

export interface ImportRequest {
  assetId: string;
  candidatePath: string;
  action: "reconnect" | "adopt";
  protectionMode?: string;
  diagnosticScanId?: string;
  diagnosticCandidateId?: string;
}

export const recoveryShapes = {
  ScanResult: {
    fields: { candidates: { list: "any" }, adoptionCandidates: { list: "any" }, cannotAdd: { list: "any" } },
  } as Shape,
  BatchResult: { fields: { failures: { list: "any" } } } as Shape,
};

export function scanResult(v: unknown): MovedMediaScanResult {
  return applyShape(recoveryShapes.ScanResult, v ?? {}) as MovedMediaScanResult;
}

// The requests of the batch: every candidate still offered.
export function readyRequests(r: MovedMediaScanResult | null): ImportRequest[] {
  if (!r) return [];
  const out: ImportRequest[] = [];
  const add = (c: MovedCandidate, action: "reconnect" | "adopt") =>
    out.push({
      assetId: c.assetId,
      candidatePath: c.candidatePath,
      action,
      protectionMode: c.protectionMode,
      diagnosticScanId: c.diagnosticScanId,
      diagnosticCandidateId: c.diagnosticCandidateId,
    });
  for (const c of r.candidates) if (c.canReconnect) add(c, "reconnect");
  for (const c of r.adoptionCandidates) if (c.canAdopt) add(c, "adopt");
  return out;
}
