// The program's processes as the tests see them from outside: where every
// thread of the program and of its web engine stands (for a media wait that
// fails) and which files they hold open.
import { spawnSync } from "node:child_process";
import { readdirSync, readFileSync, readlinkSync } from "node:fs";

// The processes this run started (the program and its web engine's
// helpers), found by their parent chain.
export function ownDescendants() {
  const parents = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      const comm = stat.slice(stat.indexOf("(") + 1, close);
      const ppid = Number(stat.slice(close + 2).split(" ")[1]);
      parents.set(Number(entry), { ppid, comm });
    } catch {
      // gone meanwhile
    }
  }
  const mine = (pid) => {
    for (let p = pid, hops = 0; p > 1 && hops < 64; p = parents.get(p)?.ppid ?? 0, hops++) {
      if (p === process.pid) return true;
    }
    return false;
  };
  return [...parents].filter(([pid]) => pid !== process.pid && mine(pid)).map(([pid, { comm }]) => ({ pid, comm }));
}

// Where every thread of the program and of its web process stands, on
// stderr: a media wait that fails on a loaded machine is rare, and its
// threads are what tell which side stopped.
export function sayStacks(label) {
  for (const { pid, comm } of ownDescendants()) {
    if (!/zelvane|WebKitWebProces|WebKitNetworkPr/.test(comm)) continue;
    const r = spawnSync("gdb", ["-batch", "-nx", "-p", String(pid), "-ex", "thread apply all bt 24"], { encoding: "utf8", timeout: 90000 });
    if (r.error) {
      process.stderr.write(`${label}: no stacks of ${comm} (${pid}): ${r.error.message}\n`);
      continue;
    }
    const threads = (r.stdout ?? "").split("\n").filter((l) => /^(Thread |#)/.test(l)).join("\n");
    process.stderr.write(`---- ${label}: the threads of ${comm} (${pid}) ----\n${threads}\n`);
  }
}

// Every open descriptor of process pid as its /proc link; none when the
// process is gone.
export function descriptorLinks(pid) {
  try {
    return readdirSync(`/proc/${pid}/fd`).map((fd) => `/proc/${pid}/fd/${fd}`);
  } catch {
    return [];
  }
}

// The files that the processes this run started, whose names match
// commPattern, hold open right now: every descriptor's target path.
export function filesHeldOpen(commPattern) {
  const held = [];
  for (const { pid, comm } of ownDescendants()) {
    if (!commPattern.test(comm)) continue;
    for (const link of descriptorLinks(pid)) {
      try {
        held.push(readlinkSync(link));
      } catch {
        // closed meanwhile
      }
    }
  }
  return held;
}
