// Starting what the page's tests and its benchmark (bench/page_bench.mjs)
// drive: Debian's headless Chromium through playwright-core, and the test
// build of the service on a free loopback port over a data root in `home`.
import { spawn } from "node:child_process";
import { accessSync, constants } from "node:fs";
import net from "node:net";
import path from "node:path";
import { chromium } from "playwright-core";

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A loopback port that nothing listens on now.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function chromiumOnPath() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  throw new Error("no chromium on PATH (scripts/setup.sh installs it)");
}

// The chromium on PATH, headless; playwright-core downloads no browser.
// Whether a message of the page's console is the browser's log of a
// thumbnail answered 404: one not made yet, which the page asks for again
// after its Retry-After.
export function isThumbnailNotYetMade(msg) {
  return /\/thumb\/\w+$/.test(msg.location().url) && msg.text().includes("status of 404");
}

export function launchBrowser() {
  return chromium.launch({ executablePath: chromiumOnPath(), headless: true });
}

// Runs `binary` over the data root in `home`, asking the analysis at
// `analysisURL`, on a free port of loopback (or, with `everyInterface`, of
// every interface), and resolves once /health answers; fails with the
// service's log if it exits or is not up within `startTimeoutMs`. `stop()`
// ends it and may be called more than once.
export async function startServiceProcess({ binary, home, analysisURL, token = "", everyInterface = false,
                                            startTimeoutMs = 20000 }) {
  const port = await freePort();
  const env = { HOME: home, TESSALY_ADDR: `${everyInterface ? "" : "127.0.0.1"}:${port}`, PATH: process.env.PATH };
  if (token) env.TESSALY_TOKEN = token;
  const child = spawn(binary, ["--analysis-url", analysisURL], { env, stdio: ["ignore", "pipe", "pipe"] });
  let log = "";
  child.stdout.on("data", (d) => { log += d; });
  child.stderr.on("data", (d) => { log += d; });
  const exited = new Promise((resolve) => child.on("exit", resolve));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + startTimeoutMs;
  for (;;) {
    try {
      if ((await fetch(url + "/health")).ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline || child.exitCode !== null) {
      if (child.exitCode === null) child.kill("SIGTERM");
      throw new Error("service did not start:\n" + log);
    }
    await sleep(25);
  }
  let stopped = null;
  return {
    url,
    log: () => log,
    stop() {
      stopped ??= (async () => {
        if (child.exitCode === null) child.kill("SIGTERM");
        await exited;
      })();
      return stopped;
    },
  };
}
