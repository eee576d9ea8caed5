// The host's one door into the page: window.zelvane, a frozen object that
// the window's bridge script defines before the page runs. Calls go out as
// {target, method, args, taskId}; each answers {value, error}. Events arrive
// as DOM events on window, handed to `on` listeners as their payload.

export interface WireMessage {
  text?: string;
  key?: string;
  parameters?: Record<string, string> | null;
}

export interface WireReply {
  value: unknown;
  error?: WireMessage | null;
}

export interface BridgeRequest {
  target: "dispatch" | "OpenHelpGuide" | "OpenSupportEmail";
  method: string;
  args: unknown[] | null;
  taskId?: string;
}

export interface Bridge {
  invoke(request: BridgeRequest): Promise<WireReply>;
  on(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    zelvane?: Bridge;
  }
}

let override: Bridge | null = null;

// Tests and the development mock put their own bridge in place.
export function setBridge(b: Bridge | null): void {
  override = b;
}

export function bridge(): Bridge | null {
  return override ?? window.zelvane ?? null;
}
