// The background service's error and report texts as the Settings page
// shows them: one sentence each in this system's words. The texts keep
// their form (the service's prefix, the service manager's state names) for
// the reports and the developer diagnostics; only the page words them.
import { t } from "./messages";

const prefix = "background service:";

// The cause inside a text that may carry the service's prefix more than
// once ("background service: elevation ...: background service: ...").
export function innermostCause(text: string): string {
  const at = text.toLowerCase().lastIndexOf(prefix);
  return (at < 0 ? text : text.slice(at + prefix.length)).trim();
}

// Names of the other system that a cause may still carry, in this one's.
function platformWords(text: string): string {
  return text
    .replace(/\bWindows service management\b/g, "the service manager (systemd)")
    .replace(/\bWindows service\b/g, "systemd service")
    .replace(/\bWindows error\b/g, "system error")
    .replace(/\bWindows ProgramData path\b/g, "system data folder")
    .replace(/\bSCM\b/g, "systemd")
    .replace(/\bWindows\b/g, "the system");
}

// One error text of the service (an operation's refusal, the status's last
// error, a report's reason) as a sentence.
export function serviceErrorSentence(text: string): string {
  const m = t.backgroundService;
  const all = text.trim();
  if (all === "") return "";
  const declined =
    /administrator authentication was declined|was cancelled or failed|was cancelled or did not complete|elevation was cancelled/i;
  if (declined.test(all)) {
    if (/removal elevation/i.test(all)) return m.declinedRemoval;
    if (/library[- ]access (approval|helper)/i.test(all)) return m.declinedAccess;
    // The mode change copies the service program first, then sets the mode.
    if (/service-mode approval|service staging approval/i.test(all)) return m.declinedMode;
    if (/update approval/i.test(all)) return m.declinedUpdate;
    if (/\belevation was cancelled|installation was cancelled/i.test(all)) return m.declinedInstall;
    return m.declined;
  }
  if (/service state is unknown/i.test(all)) return m.stateUnknown;
  if (/service management is unavailable/i.test(all)) return m.managerUnavailable;
  if (/SCM is running but Zelvane is not ready/i.test(all)) return m.notReady;
  if (/is already in progress/i.test(all)) return m.busyElsewhere;
  if (/install the optional service first/i.test(all)) return m.installFirst;
  const cause = platformWords(innermostCause(all)).replace(/[.\s]+$/, "");
  return m.failedWith(cause);
}

function stateSentence(state: string): string {
  const m = t.backgroundService;
  if (m.serviceStates[state]) return m.serviceStates[state];
  const bare = state.replace(/^EXISTS_/, "");
  return m.serviceStateOther(m.serviceStateWords[bare] ?? bare.toLowerCase().replace(/_/g, " "));
}

// A failed step's name as words ("create_service": "create service").
export function stepWords(stage: string): string {
  return t.backgroundService.stepNames[stage] ?? stage.replace(/_/g, " ");
}

// The report's sentence for the person ("Background Server ... failed at
// STAGE. Windows service state: STATE. Reason: ... Diagnostic ID: ...")
// in sentences of this system; the diagnostic id is shown beside it.
export function reportSentence(message: string): string {
  const m = t.backgroundService;
  const text = message.trim();
  const head = /^Background Server (?:could not be (started|changed)|(installation|update) failed at ([^.\s]+))\./.exec(text);
  if (!head) return platformWords(text);
  const parts: string[] = [];
  if (head[1] === "started") parts.push(m.couldNotStart);
  else if (head[1] === "changed") parts.push(m.couldNotChange);
  else if (head[2] === "installation") parts.push(m.installStopped(stepWords(head[3] ?? "")));
  else parts.push(m.updateStopped(stepWords(head[3] ?? "")));
  const state = /Windows service state: ([A-Z_0-9]+)/.exec(text)?.[1];
  if (state) parts.push(stateSentence(state));
  const reason = /Reason: (.*?)\. Diagnostic ID:/.exec(text)?.[1]?.trim() ?? "";
  if (reason !== "") parts.push(serviceErrorSentence(reason));
  if (/The foreground server was not stopped\./.test(text)) parts.push(m.foregroundKept);
  return parts.join(" ");
}
