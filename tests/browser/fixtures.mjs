// What the page's browser tests share: files made at test time, a data root
// holding documents, a loopback stand-in for the analysis, the real service
// (tessaly_test_service, named by TESSALY_TEST_SERVICE) and fresh pages of it
// in one headless Chromium, launched before the tests of the file that
// imports this and closed after them.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before } from "node:test";
import assert from "node:assert/strict";
import zlib from "node:zlib";
import { isThumbnailNotYetMade, launchBrowser, startServiceProcess } from "./launcher.mjs";

const serviceBinary = process.env.TESSALY_TEST_SERVICE;
export const screenshotDir = process.env.TESSALY_SCREENSHOT_DIR || process.cwd();
export const timeout = 20000;

// ---- Fixtures: files, a data root, the analysis stand-in, the service. -----

// A PDF of one page per text, each with its line of text, its
// cross-reference table computed; pdfWith(text) has one page.
export function pdfOfPages(texts) {
  const pages = texts.map((_, i) => 4 + 2 * i);
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    `<< /Type /Pages /Kids [${pages.map((n) => n + " 0 R").join(" ")}] /Count ${texts.length} >>`,
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  ];
  for (const [i, text] of texts.entries()) {
    const stream = `BT /F1 18 Tf 30 100 Td (${text}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents ${pages[i] + 1} 0 R ` +
                 "/Resources << /Font << /F1 3 0 R >> >> >>");
    objects.push(`<< /Length ${stream.length} >>\nstream\n${stream}\nendstream`);
  }
  let out = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(out.length);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = out.length;
  out += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) out += String(offset).padStart(10, "0") + " 00000 n \n";
  out += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

export function pdfWith(text) {
  return pdfOfPages([text]);
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A `width` x `height` PNG of one colour.
export function pngOf(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header), chunk("IDAT", pixels), chunk("IEND", Buffer.alloc(0))]);
}

// A data root holding `docs` (each with its stored file's bytes in `bytes`).
export function dataRootWith(docs) {
  const home = mkdtempSync(path.join(os.tmpdir(), "tessaly-page-"));
  const root = path.join(home, "documents");
  mkdirSync(path.join(root, "store"), { recursive: true });
  mkdirSync(path.join(root, "index"), { recursive: true });
  const index = docs.map(({ bytes, ext, ...doc }) => {
    const pdfPath = path.join(root, "store", doc.id + ext);
    writeFileSync(pdfPath, bytes);
    return {
      hash: doc.id.padEnd(64, "0"), pdf_path: pdfPath,
      record_path: path.join(root, "records", doc.category, doc.id + ".md"), ...doc,
    };
  });
  for (const doc of index) {
    mkdirSync(path.dirname(doc.record_path), { recursive: true });
    writeFileSync(doc.record_path, `# ${doc.filename}\n\n${doc.summary}\n`);
  }
  writeFileSync(path.join(root, "index", "master.json"), JSON.stringify(index, null, 2));
  return home;
}

export const archive = [
  { id: "a00000000001", filename: "diner.pdf", category: "receipt", summary: "Lunch at Joe's Diner, two dishes and coffee.",
    full_text: "JOE'S DINER\n2 x Special   $10.00\nCoffee        $2.50\nTOTAL        $12.50",
    processed_at: "2025-03-04T17:05:09.48213+01:00", is_expense: true, amount: "$12.50", vendor: "Joe's Diner",
    date: "2025-03-04", ext: ".pdf", bytes: pdfWith("Joe's Diner receipt") },
  { id: "b00000000002", filename: "lease.png", category: "contract", summary: "Flat lease for Garden Street 4, signed by both parties.",
    full_text: "LEASE AGREEMENT\nThe tenant rents the flat at Garden Street 4 from 1 April 2025.",
    processed_at: "2025-03-06T09:00:00Z", is_expense: false, vendor: "Garden Homes", date: "2025-03-01",
    ext: ".png", bytes: pngOf(40, 56, [70, 120, 180]) },
  { id: "c00000000003", filename: "power.pdf", category: "invoice", summary: "Electricity bill for February.",
    full_text: "City Power\nFebruary usage 212 kWh\nAmount due 48.20 EUR", processed_at: "2025-03-05T23:30:00-05:00",
    is_expense: true, amount: "48.20 EUR", vendor: "City Power", date: "2025-02-28", ext: ".pdf",
    bytes: pdfWith("City Power invoice") },
  { id: "d00000000004", filename: "letter.pdf", category: "letter", summary: "Letter from the school about the trip.",
    full_text: "Dear parents, the trip is on Friday.", processed_at: "2025-01-15T08:00:00Z", is_expense: false,
    ext: ".pdf", bytes: pdfWith("School letter") },
];
// Newest document date first: 2025-03-04, 2025-03-01, 2025-02-28, then the letter, which has no date.
export const newestFirst = ["a00000000001", "b00000000002", "c00000000003", "d00000000004"];

// A loopback stand-in for the analysis service: every request gets a
// valid analysis whose summary names the size of the file it was sent,
// after `delayMs`; or, with `status`, that error status.
export async function startAnalysis({ delayMs = 0, status = 200 } = {}) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", () => {
      const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
      const dataURL = body.messages.flatMap((m) => Array.isArray(m.content) ? m.content : [])
        .find((part) => part.type === "image_url")?.image_url?.url || "";
      const size = Buffer.from(dataURL.slice(dataURL.indexOf(",") + 1), "base64").length;
      const content = JSON.stringify({ category: "upload", summary: `Uploaded scan of ${size} bytes`,
        full_text: "uploaded text", is_expense: false });
      const reply = JSON.stringify({ id: "chatcmpl-test", object: "chat.completion",
        choices: [{ index: 0, message: { role: "assistant", content }, finish_reason: "stop" }] });
      setTimeout(() => {
        res.writeHead(status, { "Content-Type": "application/json" });
        res.end(status === 200 ? reply : JSON.stringify({ error: "overloaded" }));
      }, delayMs);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/inference/v1/chat/completions`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// The service on a free loopback port over a data root with `docs`; with
// `everyInterface`, on that port of every interface.
export async function startService({ docs = archive, token = "", delayMs = 0, everyInterface = false,
                                      analysisStatus = 200 } = {}) {
  const analysis = await startAnalysis({ delayMs, status: analysisStatus });
  const home = dataRootWith(docs);
  let service;
  try {
    service = await startServiceProcess({ binary: serviceBinary, home, analysisURL: analysis.url, token,
                                          everyInterface, startTimeoutMs: timeout });
  } catch (error) {
    await analysis.close();
    rmSync(home, { recursive: true, force: true });
    throw error;
  }
  let stopped = null;
  return {
    url: service.url, home, log: service.log,
    stop() {
      stopped ??= (async () => {
        await service.stop();
        await analysis.close();
        rmSync(home, { recursive: true, force: true });
      })();
      return stopped;
    },
  };
}

let browser;
before(async () => {
  assert.ok(serviceBinary, "TESSALY_TEST_SERVICE names the test build of the service");
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

// A fresh page on `service`, in a browser context with `viewport` and the
// further `context` options (locale, timezoneId); its console errors and
// uncaught exceptions are collected, and `finish` fails unless each matches
// one of `expected`, and fails on any network request the page made to
// another origin.
export async function openPage(service, { viewport = { width: 1280, height: 860 }, expected = [], context: options = {} } = {}) {
  const context = await browser.newContext({ viewport, ...options });
  const page = await context.newPage();
  const errors = [];
  const foreign = [];
  page.on("console", (msg) => {
    if (msg.type() === "error" && !isThumbnailNotYetMade(msg)) errors.push(msg.text());
  });
  page.on("pageerror", (error) => errors.push("uncaught: " + error.message));
  // Network requests only: the browser's own PDF viewer loads chrome: and
  // chrome-extension: resources of its own.
  page.on("request", (req) => {
    const url = req.url().replace(/^blob:/, "");
    if (/^(https?|wss?):/.test(url) && !url.startsWith(service.url + "/")) foreign.push(req.url());
  });
  await page.goto(service.url + "/");
  return {
    page,
    async finish() {
      await context.close();
      const unexpected = errors.filter((text) => !expected.some((pattern) => pattern.test(text)));
      assert.deepEqual(unexpected, [], "console errors");
      assert.deepEqual(foreign, [], "requests to other origins");
    },
  };
}

// Runs `body(page, service)` on a fresh page of a fresh service, then
// checks the page's console and stops the service, whatever happened.
export async function withPage(serviceOptions, pageOptions, body) {
  const service = await startService(serviceOptions);
  try {
    const { page, finish } = await openPage(service, pageOptions);
    try {
      await body(page, service);
    } finally {
      await finish();
    }
  } finally {
    await service.stop();
  }
}

export const listIds = (page) => page.$$eval("#list button.doc", (buttons) => buttons.map((b) => b.dataset.id));

export async function waitForCount(page, text) {
  await page.locator("#count").filter({ hasText: text }).waitFor({ timeout });
}

export async function openDoc(page, id) {
  await page.locator(`#list button.doc[data-id="${id}"]`).click();
  await page.locator("#doc-dialog[open]").waitFor({ timeout });
  // The view has settled once its stored file is shown and its pages are
  // counted, or it says the file cannot be shown. A test that deletes the
  // document sooner would see the page's own requests for it answered 404.
  await page.waitForFunction(() => {
    const viewer = document.getElementById("doc-viewer");
    return viewer.querySelector("[data-pages]") !== null || /cannot be shown/.test(viewer.textContent);
  }, null, { timeout });
}

// The rows of CSV text, with quoted cells ("a ""b"", c") read back.
export function parseCsv(text) {
  const rows = [];
  let row = [], cell = "", quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { cell += '"'; i++; }
      else if (c === '"') quoted = false;
      else cell += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") { row.push(cell); cell = ""; }
    else if (c === "\n") { row.push(cell); rows.push(row); row = []; cell = ""; }
    else if (c !== "\r") cell += c;
  }
  if (cell || row.length) { row.push(cell); rows.push(row); }
  return rows;
}

// The ledger as the page downloads it: its rows by ID, each a map of the
// header's columns.
export async function downloadedLedger(page) {
  const download = page.waitForEvent("download", { timeout });
  await page.click("#ledger");
  const text = readFileSync(await (await download).path(), "utf8");
  const [header, ...rows] = parseCsv(text);
  return new Map(rows.map((cells) => [cells[0], Object.fromEntries(header.map((name, i) => [name, cells[i]]))]));
}
