// Runs a command and shows its output only when it fails, so a green build
// stays quiet.
import { spawnSync } from "node:child_process";

const [cmd, ...args] = process.argv.slice(2);
const r = spawnSync(cmd, args, { encoding: "utf8", shell: false });
if (r.error) {
  console.error(r.error.message);
  process.exit(1);
}
if (r.status !== 0) {
  process.stdout.write(r.stdout ?? "");
  process.stderr.write(r.stderr ?? "");
  process.exit(r.status ?? 1);
}
