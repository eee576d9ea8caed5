import { describe, expect, it } from "vitest";
import { innermostCause, reportSentence, serviceErrorSentence } from "../../src/lib/backgroundservicetext";

describe("the background service's errors as the page words them", () => {
  it.each([
    [
      "background service: elevation was cancelled or failed: background service: the administrator authentication was declined or failed (launcher exit status 126)",
      "The administrator password was not given, so the background service was not installed.",
    ],
    [
      "background service: removal elevation was cancelled or failed: background service: the administrator authentication was declined or failed (launcher exit status 126)",
      "The administrator password was not given, so the background service was not removed.",
    ],
    [
      "background service: library access approval was cancelled or failed: background service: the administrator authentication was declined or failed (launcher exit status 126)",
      "The administrator password was not given, so the service was not given the library's folders and its mode stays as it was.",
    ],
    [
      "background service: service-mode approval was cancelled or failed: background service: the administrator authentication was declined or failed (launcher exit status 126)",
      "The administrator password was not given, so the background service's mode stays as it was.",
    ],
    [
      "background service: service staging approval was cancelled or failed: background service: the administrator authentication was declined or failed (launcher exit status 126)",
      "The administrator password was not given, so the background service's mode stays as it was.",
    ],
    [
      "background service: update approval was cancelled or failed: background service: the administrator authentication was declined or failed (launcher exit status 126)",
      "The administrator password was not given, so the background service was not updated.",
    ],
    [
      "background service: Windows service state is unknown; installation was not attempted",
      "The service manager (systemd) could not tell the background service's state, so nothing was changed. Try again in a moment.",
    ],
    ["background service: an update is already in progress", "Another change of the background service is still under way. Wait for it to finish, then try again."],
    ["background service: Windows ProgramData path is invalid", "The background service could not finish: system data folder is invalid."],
    ["background service: invalid operating mode", "The background service could not finish: invalid operating mode."],
  ])("%s", (text, sentence) => {
    expect(serviceErrorSentence(text)).toBe(sentence);
  });

  it("keeps the cause once however often the prefix repeats", () => {
    expect(innermostCause("background service: a: background service: b")).toBe("b");
    expect(innermostCause("plain")).toBe("plain");
  });
});

describe("an operation's report as the page words it", () => {
  it.each([
    [
      "Background Server installation failed at create_service. Windows service state: EXISTS_STOPPED. The foreground server was not stopped. Diagnostic ID: 25p-1.",
      "Installing the background service stopped at the step “create service”. systemd reports the service as installed and stopped. The server of this window kept running.",
    ],
    [
      "Background Server could not be started. Windows service state: NOT_INSTALLED. Reason: install the optional service first. Diagnostic ID: 25p-2.",
      "The background service could not be started. systemd has no background service installed. Install the background service first.",
    ],
    [
      "Background Server update failed at stop_service. Windows service state: RUNNING. Reason: SCM is running but Zelvane is not ready. Diagnostic ID: 25p-3.",
      "Updating the background service stopped at the step “stop service”. systemd reports the service as running. systemd started the background service, but Zelvane in it did not report that it was ready.",
    ],
  ])("%s", (message, sentence) => {
    const said = reportSentence(message);
    expect(said).toBe(sentence);
    expect(said).not.toMatch(/Windows|Diagnostic ID/);
  });
});
