#!/usr/bin/env node
// Stands in for the program under WebKitWebDriver and records what the
// browser answers the driver, for a failure that only the raw answer can
// explain (a "Could not parse ..." from the driver). The driver starts its
// browser with WEBKIT_INSPECTOR_SERVER naming the port it will dial; this
// starts the real program on another loopback port, passes every byte
// through unchanged, and writes each answer to a script evaluation whose
// result is not JSON text (with the evaluation asked for) to the log.
//
//   ZELVANE_TAP_PROGRAM=build/src/app/zelvane_testswitch \
//   ZELVANE_TAP_LOG=/tmp/tap.log \
//   node e2e/run.mjs --binary "$PWD/e2e/inspector_tap.mjs" ... [test...]
//
// The messages between the two are frames: a 4-byte big-endian length of
// what follows the next byte, one byte, the message name and its NUL, then
// for the inspector's messages two 64-bit numbers and the JSON text with
// its NUL.
import { spawn } from "node:child_process";
import { appendFileSync } from "node:fs";
import { connect, createServer } from "node:net";

const program = process.env.ZELVANE_TAP_PROGRAM;
const logFile = process.env.ZELVANE_TAP_LOG ?? "inspector-tap.log";
const [host, driverPort] = (process.env.WEBKIT_INSPECTOR_SERVER ?? "").split(":");
if (!program || !driverPort) {
  console.error("inspector_tap: ZELVANE_TAP_PROGRAM and the driver's WEBKIT_INSPECTOR_SERVER are needed");
  process.exit(2);
}
const note = (text) => appendFileSync(logFile, `${new Date().toISOString()} ${text}\n`);

function frames(onFrame) {
  let buf = Buffer.alloc(0);
  return (chunk) => {
    buf = Buffer.concat([buf, chunk]);
    while (buf.length >= 5 && buf.length >= 5 + buf.readUInt32BE(0)) {
      const n = 5 + buf.readUInt32BE(0);
      onFrame(buf.subarray(0, n));
      buf = buf.subarray(n);
    }
  };
}

// The inspector message of a frame, or null for the other messages.
function message(frame, name) {
  const end = frame.indexOf(0, 5);
  if (frame.subarray(5, end).toString() !== name) return null;
  try {
    return JSON.parse(frame.subarray(end + 1 + 16, frame.length - 1).toString());
  } catch {
    return null;
  }
}

const asked = new Map();
function watch(client, browser) {
  client.on("data", frames((f) => {
    const m = message(f, "SendMessageToBackend");
    if (m?.method === "Automation.evaluateJavaScriptFunction") asked.set(m.id, m.params);
  }));
  browser.on("data", frames((f) => {
    const m = message(f, "SendMessageToFrontend");
    if (!m || !asked.has(m.id)) return;
    const params = asked.get(m.id);
    asked.delete(m.id);
    const result = m.result?.result;
    if (typeof result !== "string") return;
    try {
      JSON.parse(result);
    } catch {
      note(`result not JSON: ${JSON.stringify(m)}\n  asked: ${JSON.stringify({ ...params, function: params.function.slice(0, 300) })}`);
    }
  }));
}

const free = await new Promise((done) => {
  const s = createServer().listen(0, "127.0.0.1", () => {
    const { port } = s.address();
    s.close(() => done(port));
  });
});
const server = createServer((client) => {
  const dial = (triesLeft) => {
    const browser = connect(free, "127.0.0.1");
    browser.once("error", () => (triesLeft > 0 ? setTimeout(() => dial(triesLeft - 1), 50) : client.destroy()));
    browser.once("connect", () => {
      client.pipe(browser);
      browser.pipe(client);
      watch(client, browser);
      client.on("close", () => browser.destroy());
      browser.on("close", () => client.destroy());
    });
  };
  dial(200);
});
server.listen(Number(driverPort), host || "127.0.0.1");

const child = spawn(program, process.argv.slice(2), {
  stdio: "inherit",
  env: { ...process.env, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${free}` },
});
for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) process.on(signal, () => child.kill(signal));
child.on("exit", (code, signal) => process.exit(signal ? 128 : code ?? 0));
