// The page's speed in a real headless Chromium over a generated catalogue,
// against the real service (tessaly_test_service, with a loopback stand-in
// for the analysis that is never asked), beside references measured in the
// same run. bench/page.sh builds what it needs and runs it:
//
//   TESSALY_TEST_SERVICE=build-release/tessaly_test_service \
//   TESSALY_MAKE_INDEX=build-release/tessaly_make_index \
//     node bench/page_bench.mjs [REPETITIONS] [DOCUMENTS]
//
// Each repetition opens the page in a fresh browser context and measures
//   - the first results: from the start of the navigation until the first
//     page of /find is in the list (`#list button.doc`) and painted;
//   - a keystroke's results, for each word of `words`: the word typed into
//     `#search` a key at a time, from the last key until the list holds the
//     word's first page and is painted; split into the page's wait for a
//     pause in the typing (until its /find request starts), the answers,
//     and the parsing and rendering after them; with the number of /find
//     requests the page sent from the first key until then (target: 2 at
//     most);
// and, as references, the same requests timed with fetch from node, and a
// static copy of the page with its first results already in the markup,
// served by node and loaded in the same browser. The first repetition warms
// the browser and the service up and is not counted. Prints medians.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
// The browser tests' launcher, with their playwright-core (scripts/setup.sh).
import { isThumbnailNotYetMade, launchBrowser, startServiceProcess } from "../tests/browser/launcher.mjs";

const serviceBinary = process.env.TESSALY_TEST_SERVICE;
const makeIndex = process.env.TESSALY_MAKE_INDEX;
const repetitions = Number(process.argv[2] || 5);
const documentCount = Number(process.argv[3] || 100000);
// The rare word of bench/corpus.cpp (in about 1 % of the documents), and a
// word in nearly every document.
const words = ["zephyrquartz", "meter"];
const keyDelayMs = 80;  // between keys: inside the page's pause of 120 ms
const requestTarget = 2;  // /find requests sent for one typed word, at most
const timeout = 60000;

if (!serviceBinary || !makeIndex) {
  console.error("TESSALY_TEST_SERVICE and TESSALY_MAKE_INDEX name the test service and tessaly_make_index");
  process.exit(2);
}

// ---- Helpers. ----------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

// A loopback HTTP server answering every request with `answer(req, res)`.
async function serve(answer) {
  const server = http.createServer(answer);
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// ---- The service over the generated catalogue. ---------------------------------

// The first start writes the expense ledger's rows; that takes a while.
function startService(home, analysisURL) {
  return startServiceProcess({ binary: serviceBinary, home, analysisURL, startTimeoutMs: 15 * 60 * 1000 });
}

// ---- In the page: when the list shows what is awaited, and when the last key was. ----

// Runs in every page before its own script. `__bench.first` is when the
// first `#list button.doc` was in the document and when the frame holding
// it was painted; `__bench.await(firstId, countText)` resolves with the same
// for the first list that starts with `firstId` beside that count;
// `__bench.lastKey` is when `#search` last had an input.
function pageProbe() {
  const bench = { first: null, lastKey: null, awaited: null };
  window.__bench = bench;
  // Room for every request's timing: the rows' thumbnails alone pass the
  // browser's default of 250 entries.
  performance.setResourceTimingBufferSize(100000);
  // Resolves after the next frame is painted: a message posted from the
  // frame's animation callback arrives once the frame is produced.
  const painted = () => new Promise((resolve) => requestAnimationFrame(() => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve(performance.now());
    channel.port2.postMessage(null);
  }));
  const check = () => {
    const button = document.querySelector("#list button.doc");
    if (!button) return;
    if (!bench.first) {
      bench.first = { inserted: performance.now() };
      painted().then((at) => { bench.first.painted = at; });
    }
    const awaited = bench.awaited;
    if (awaited && !awaited.inserted && button.dataset.id === awaited.firstId &&
        document.getElementById("count").textContent === awaited.countText) {
      awaited.inserted = performance.now();
      painted().then((at) => awaited.resolve({ inserted: awaited.inserted, painted: at }));
    }
  };
  new MutationObserver(check).observe(document, { childList: true, subtree: true, characterData: true });
  document.addEventListener("input", (event) => {
    if (event.target.id === "search") bench.lastKey = performance.now();
  }, true);
  bench.await = (firstId, countText) => new Promise((resolve) => {
    bench.awaited = { firstId, countText, resolve };
    check();
  });
}

// The Resource Timing entries of the page's requests whose path and query
// start with `prefix`, started after `since` (ms since the navigation).
function resourceTimes(page, prefix, since = 0) {
  return page.evaluate(([prefix, since]) => performance.getEntriesByType("resource")
    .filter((e) => e.startTime >= since && (new URL(e.name).pathname + new URL(e.name).search).startsWith(prefix))
    .map((e) => ({ name: e.name, start: e.startTime, requestStart: e.requestStart,
                   responseStart: e.responseStart, end: e.responseEnd })), [prefix, since]);
}

// ---- One repetition. -------------------------------------------------------------

// Opens the page in a fresh context, waits for its first results, then types
// each word in turn; gives the times of each step.
async function measurePage(browser, url, expected) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(pageProbe);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  page.on("console", (msg) => {
    if (msg.type() === "error" && !isThumbnailNotYetMade(msg)) errors.push(msg.text());
  });
  try {
    await page.goto(url + "/", { waitUntil: "commit" });
    await page.waitForFunction(() => window.__bench.first?.painted, null, { timeout });
    const first = await page.evaluate(() => window.__bench.first);
    const pageReceived = await page.evaluate(() => performance.getEntriesByType("navigation")[0].responseEnd);
    const [find] = await resourceTimes(page, "/find?limit=50&offset=0");
    const firstId = await page.$eval("#list button.doc", (b) => b.dataset.id);
    if (firstId !== expected.firstIds[""]) throw new Error(`first document ${firstId}, not ${expected.firstIds[""]}`);
    const result = {
      first: { painted: first.painted, inserted: first.inserted, pageReceived, findStart: find.start,
               findServer: find.responseStart - find.requestStart, findEnd: find.end },
      words: {},
    };
    // Nothing loads as the page settles; then each word is typed over the
    // last one, as when the search box's text is selected.
    await sleep(300);
    await page.click("#search");
    for (const word of words) {
      await page.keyboard.press("Control+A");
      const since = await page.evaluate(() => performance.now());
      // Every /find the page sends for the word, answered or called off.
      let sent = 0;
      const count = (req) => { if (new URL(req.url()).pathname === "/find") sent++; };
      page.on("request", count);
      const shown = page.evaluate(([id, count]) => window.__bench.await(id, count),
                                  [expected.firstIds[word], expected.countTexts[word]]);
      await page.keyboard.type(word, { delay: keyDelayMs });
      const times = await shown;
      page.off("request", count);
      const lastKey = await page.evaluate(() => window.__bench.lastKey);
      const answers = await resourceTimes(page, "/find?", since);
      const sought = answers.find((e) => e.name.includes("q=" + encodeURIComponent(word) + "&"));
      if (!sought) throw new Error("no /find request for " + word);
      const answered = Math.max(...answers.filter((e) => e.start >= sought.start - 1).map((e) => e.end));
      result.words[word] = {
        painted: times.painted - lastKey, inserted: times.inserted - lastKey,
        wait: sought.start - lastKey, answers: answered - sought.start,
        findServer: sought.responseStart - sought.requestStart, render: times.inserted - answered,
        paint: times.painted - times.inserted, requests: sent,
      };
      await sleep(200);
    }
    if (errors.length) throw new Error("errors in the page: " + errors.join("; "));
    return result;
  } finally {
    await context.close();
  }
}

// The static reference: the page at `staticURL` loaded in a fresh context;
// the time from the navigation until its first `#list button.doc` is painted.
async function measureStatic(browser, staticURL) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
  await context.addInitScript(pageProbe);
  const page = await context.newPage();
  try {
    await page.goto(staticURL, { waitUntil: "commit" });
    await page.waitForFunction(() => window.__bench.first?.painted, null, { timeout });
    return (await page.evaluate(() => window.__bench.first)).painted;
  } finally {
    await context.close();
  }
}

// The median of `times` fetches of `url` from node, in ms; the bodies read whole.
async function fetchTime(url, times = 3) {
  const took = [];
  for (let i = 0; i < times; i++) {
    const start = performance.now();
    const response = await fetch(url);
    await response.arrayBuffer();
    took.push(performance.now() - start);
  }
  return median(took);
}

// ---- The run. ----------------------------------------------------------------------

const home = mkdtempSync(path.join(os.tmpdir(), "tessaly-page-bench-"));
let analysisCalls = 0;
const analysis = await serve((req, res) => {
  analysisCalls++;
  res.writeHead(503, { "Content-Type": "application/json" });
  res.end('{"error":"the benchmark never analyses"}');
});
let service = null;
let staticServer = null;
let browser = null;
try {
  const made = spawnSync(makeIndex, [String(documentCount), path.join(home, "documents")], { stdio: "inherit" });
  if (made.status !== 0) throw new Error("tessaly_make_index failed");
  const started = performance.now();
  service = await startService(home, analysis.url + "/inference/v1/chat/completions");
  console.log(`service ready over ${documentCount} documents after ${((performance.now() - started) / 1000).toFixed(1)} s`);

  // What each list shows, from the service itself.
  const expected = { firstIds: {}, counts: {}, countTexts: {} };
  const total = (await (await fetch(service.url + "/find?limit=0")).json()).count;
  for (const word of ["", ...words]) {
    const body = await (await fetch(service.url + "/find?" + (word ? "q=" + word + "&" : "") + "limit=50&offset=0")).json();
    expected.firstIds[word] = body.docs[0].id;
    expected.counts[word] = body.count;
    expected.countTexts[word] = word ? body.count + " of " + total + " documents" : total + " documents";
  }
  // Each list is told from the one before it by its first document or its count.
  ["", ...words].reduce((before, word) => {
    const shows = (w) => expected.firstIds[w] + " " + expected.countTexts[w];
    if (shows(before) === shows(word)) throw new Error(`"${word}" shows the list that "${before}" shows`);
    return word;
  });

  browser = await launchBrowser();

  // The static copy: the page as it shows its first results, without its scripts.
  let staticHTML = "";
  {
    const context = await browser.newContext({ viewport: { width: 1280, height: 860 } });
    const page = await context.newPage();
    await page.goto(service.url + "/");
    await page.locator("#list button.doc").first().waitFor({ timeout });
    staticHTML = "<!doctype html>\n" + await page.evaluate(() => {
      const copy = document.documentElement.cloneNode(true);
      for (const script of copy.querySelectorAll("script, link[rel=modulepreload]")) script.remove();
      return copy.outerHTML;
    });
    await context.close();
  }
  staticServer = await serve((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end(staticHTML);
  });

  const runs = [];
  for (let rep = 0; rep <= repetitions; rep++) {
    const page = await measurePage(browser, service.url, expected);
    const reference = {
      staticPainted: await measureStatic(browser, staticServer.url + "/"),
      pageFetch: await fetchTime(service.url + "/"),
      firstFind: await fetchTime(service.url + "/find?limit=50&offset=0"),
      wholeCount: await fetchTime(service.url + "/find?limit=0"),
      words: {},
    };
    for (const word of words) reference.words[word] = await fetchTime(service.url + `/find?q=${word}&limit=50&offset=0`);
    if (rep > 0) runs.push({ page, reference });
    process.stdout.write(rep === 0 ? "warm-up done\n" : `repetition ${rep} of ${repetitions} done\n`);
  }

  const m = (pick) => median(runs.map(pick));
  const ms = (value) => value.toFixed(0).padStart(6) + " ms";
  const line = (what, value, note = "") => console.log(what.padEnd(60) + ms(value) + (note ? "   " + note : ""));
  const spread = (pick) => {
    const values = runs.map(pick);
    return `${Math.min(...values).toFixed(0)} to ${Math.max(...values).toFixed(0)} ms`;
  };
  const verdict = (value, target) => `target ${target} ms: ${value <= target ? "met" : "not met"}`;
  console.log(`\nmedians of ${runs.length} repetitions, ${documentCount} documents, ` +
              `${os.cpus().length} CPUs (${os.cpus()[0].model}), load average ${os.loadavg()[0].toFixed(1)}`);
  console.log("\nfirst results, from the start of the navigation:");
  const first = (r) => r.page.first.painted;
  const staticPainted = m((r) => r.reference.staticPainted);
  line("  shown (in the list and painted)", m(first), `${verdict(m(first), 500)}; ${spread(first)}`);
  line("    the page received", m((r) => r.page.first.pageReceived));
  line("    its script run, /find asked", m((r) => r.page.first.findStart));
  line("    /find answered", m((r) => r.page.first.findEnd));
  line("      of which the service's time to the first byte", m((r) => r.page.first.findServer));
  line("    in the list", m((r) => r.page.first.inserted));
  line("  reference: the same /find with fetch from node", m((r) => r.reference.firstFind));
  line("  reference: the page itself with fetch from node", m((r) => r.reference.pageFetch));
  line("  reference: static copy with the results in it, shown", staticPainted,
       `page / static: ${(m(first) / staticPainted).toFixed(2)}x`);
  for (const word of words) {
    const w = (pick) => m((r) => pick(r.page.words[word]));
    const shown = (r) => r.page.words[word].painted;
    const afterWait = w((x) => x.painted - x.wait);
    const reference = m((r) => r.reference.words[word]);
    const requests = runs.map((r) => r.page.words[word].requests);
    console.log(`\n"${word}" typed (${expected.counts[word]} matches, ${keyDelayMs} ms between keys), from the last key:`);
    line("  shown (in the list and painted)", m(shown), `${verdict(m(shown), 200)}; ${spread(shown)}`);
    console.log("  requests to /find sent for the word".padEnd(60) + String(median(requests)).padStart(9) +
                `   target ≤ ${requestTarget}: ${Math.max(...requests) <= requestTarget ? "met" : "not met"}; ` +
                `${Math.min(...requests)} to ${Math.max(...requests)} over the repetitions`);
    line("    the page's wait for a pause in the typing", w((x) => x.wait));
    line("    the answers", w((x) => x.answers));
    line("      of which the service's time to the first byte", w((x) => x.findServer));
    line("    parsing and rendering", w((x) => x.render));
    line("    until painted", w((x) => x.paint));
    line("  after the wait", afterWait, `after the wait / node's /find: ${(afterWait / reference).toFixed(2)}x`);
    line("  reference: the same /find with fetch from node", reference);
    line("  reference: the whole count (/find?limit=0) from node", m((r) => r.reference.wholeCount));
  }
  if (analysisCalls) throw new Error(`the analysis stand-in was asked ${analysisCalls} times`);
} finally {
  await browser?.close();
  await service?.stop();
  await staticServer?.close();
  await analysis.close();
  rmSync(home, { recursive: true, force: true });
}
