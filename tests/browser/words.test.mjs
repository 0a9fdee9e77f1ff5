// What the page says to people: the service's failure texts in plain words
// with its own text behind "Details", times in the reader's local form,
// dates as the paper has them when the service could not read them, and
// long words kept whole. The pure functions of web/words.js as tables, run
// in the page, and the views that use them.
import { writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { archive, pdfWith, screenshotDir, timeout, waitForCount, withPage } from "./fixtures.mjs";

// The reader of these tests: British English, in Berlin.
const reader = { locale: "en-GB", timezoneId: "Europe/Berlin" };

// `name(...args)` of web/words.js, run in the page for each case's `args`.
function inPage(page, name, cases) {
  return page.evaluate(async ([name, cases]) => {
    const words = await import("/app/words.js");
    return cases.map((args) => words[name](...args));
  }, [name, cases.map((c) => c.args)]);
}

function assertTable(cases, results) {
  cases.forEach((c, i) => assert.deepEqual(results[i], c.want, JSON.stringify(c.args)));
}

const failureCases = [
  ['Kimi analysis failed: API error 400: {"error":{"message":"Invalid request"}}',
    "The analysis service refused the request (HTTP 400)"],
  ['Kimi analysis failed: API error 401: {"error":"Invalid Authentication"}',
    "The analysis service did not accept the API key (HTTP 401)"],
  ["Kimi analysis failed: API error 413: too big", "The analysis service refused the file as too large (HTTP 413)"],
  ['Kimi analysis failed: API error 429: {"error":"rate limit"}', "The analysis service asked to slow down (HTTP 429)"],
  ["Kimi analysis failed: API error 503: overloaded", "The analysis service had a problem of its own (HTTP 503)"],
  ["Kimi analysis failed: API error 504: gateway time-out", "The analysis service took too long to answer (HTTP 504)"],
  ["Kimi analysis failed: Operation timed out after 120001 milliseconds with 0 bytes received",
    "The analysis service did not answer in time"],
  ["Kimi analysis failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server",
    "The analysis service could not be reached"],
  ["Kimi analysis failed: Could not resolve host: api.example", "The analysis service could not be reached"],
  ["Kimi analysis failed: json: cannot decode string into the reply object", "The analysis service's answer could not be read"],
  ["built-in analysis failed: cannot read the document: cannot render /x/photo.png page 0",
    "The analysis failed"],
  ["unsupported file type: .txt", "Tessaly does not take .txt files, only PDF, PNG, JPEG, HEIC, TIFF and WebP"],
  ["Failed to process file: unsupported file type: .txt", "Tessaly does not take .txt files, only PDF, PNG, JPEG, HEIC, TIFF and WebP"],
  ["unsupported file type: no extension", "The file has no extension: Tessaly takes PDF, PNG, JPEG, HEIC, TIFF and WebP files"],
  ["file is empty", "The file is empty"],
  ["failed to read file: cannot open scan.pdf: Permission denied", "The file could not be read"],
  ["failed to store PDF: No space left on device", "The file could not be stored in the archive"],
  ["Request body too large", "The file is larger than the service accepts"],
].map(([text, plain]) => ({ args: [text], want: { plain, detail: text } }));
// A text the table does not know is shown as it is, with no details.
failureCases.push({ args: ["Something else went wrong"], want: { plain: "Something else went wrong", detail: "" } });

const timeCases = [
  ["2026-12-21T21:10:00Z", "21 Dec 2026, 22:10"],
  ["2026-12-21T22:10:59.123456789+01:00", "21 Dec 2026, 22:10"],  // to the minute, never the nanosecond
  ["2025-07-01T06:05:00-04:00", "1 Jul 2025, 12:05"],  // summer time in Berlin
  ["at the next start", "at the next start"],  // no time: as it is
].map(([text, want]) => ({ args: [text], want }));

const dateCases = [
  [{ date: "4 March 2025", document_date: "2025-03-04" }, { text: "2025-03-04", kind: "read" }],
  [{ date: "03/04/2025" }, { text: "03/04/2025", kind: "written" }],  // day and month may swap: as written
  [{ date: " spring 2025 " }, { text: "spring 2025", kind: "written" }],
  [{ date: "" }, { text: "no date", kind: "none" }],
  [{}, { text: "no date", kind: "none" }],
].map(([doc, want]) => ({ args: [doc], want }));

const analysisCases = [
  [undefined, "the hosted model"],
  ["builtin", "the built-in analysis, on this machine"],
  ["qwen2.5-vl-7b", "the model qwen2.5-vl-7b"],
].map(([analysis, want]) => ({ args: [analysis], want }));

describe("words for people", { timeout: 120000 }, () => {
  test("turns failures, times and dates into words for people (tables)", async () => {
    await withPage({}, { context: reader }, async (page) => {
      await waitForCount(page, "4 documents");
      assertTable(failureCases, await inPage(page, "plainFailure", failureCases));
      assertTable(timeCases, await inPage(page, "dateTimeText", timeCases));
      assertTable(dateCases, await inPage(page, "documentDateText", dateCases));
      assertTable(analysisCases, await inPage(page, "analysisText", analysisCases));
    });
  });

  test("says what failed in plain words with the service's text behind Details, and when it is tried again",
    async () => {
      const expected = [/status of (400|404|415|422|500)/];
      await withPage({ analysisStatus: 400 }, { context: reader, expected }, async (page, service) => {
        await waitForCount(page, "4 documents");
        writeFileSync(path.join(service.home, "documents", "inbox", "scan-03.pdf"), pdfWith("refused by the analysis"));
        const row = page.locator('#inbox-files li.failed[data-name="scan-03.pdf"]');
        await row.waitFor({ timeout });
        assert.equal(await row.locator(".plain").textContent(), "The analysis service refused the request (HTTP 400)");
        const details = row.locator("details.detail");
        assert.equal(await details.locator("summary").textContent(), "Details");
        assert.ok(await details.locator("code").isHidden(), "the service's text is folded");
        await details.locator("summary").click();
        assert.equal(await details.locator("code").textContent(), 'Kimi analysis failed: API error 400: {"error":"overloaded"}');
        // A refusal does not pass by itself: tried again at the next start.
        assert.match(await row.textContent(), /Will be tried again when the service restarts, or now with Retry/);
        assert.doesNotMatch(await row.textContent(), /tried again at the next start/);
        await page.screenshot({ path: path.join(screenshotDir, "page-inbox-failure.png") });

        // An upload's failure too.
        await page.setInputFiles("#picker", [{ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("x") }]);
        const outcome = page.locator("#uploads li .outcome");
        await outcome.locator(".plain").filter({ hasText: "Tessaly does not take .txt files, only PDF, PNG, JPEG, HEIC, TIFF and WebP" })
          .waitFor({ timeout });
        assert.match(await outcome.locator("details.detail code").textContent(), /unsupported file type: \.txt$/);
      });
    });

  test("shows times as the reader's date and time, and an unread date as written", async () => {
    const docs = [
      { ...archive[0] },
      { ...archive[3], id: "d00000000014", filename: "spring.pdf", date: "spring 2025" },
      { ...archive[2], id: "c00000000013", filename: "swapped.pdf", date: "31st of Smarch" },
    ];
    await withPage({ docs }, { context: reader }, async (page) => {
      await waitForCount(page, "3 documents");
      const dateOf = (id) => page.locator(`#list button.doc[data-id="${id}"] .date`);
      assert.equal(await dateOf("a00000000001").textContent(), "2025-03-04");
      assert.equal(await dateOf("d00000000014").textContent(), "spring 2025");
      assert.equal(await dateOf("c00000000013").textContent(), "31st of Smarch");
      assert.equal(await dateOf("d00000000014").getAttribute("title"), "As written on the paper");
      await page.locator('#list button.doc[data-id="a00000000001"]').click();
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      // Processed at 2025-03-04T17:05:09.48213+01:00.
      const fields = await page.$$eval("#doc-fields dt, #doc-fields dd", (nodes) => nodes.map((n) => n.textContent));
      assert.equal(fields[fields.indexOf("Processed") + 1], "4 Mar 2025, 17:05");
      assert.equal(fields[fields.indexOf("Read by") + 1], "the hosted model");
    });
  });

  test("keeps long words whole, breaking them only where the language allows", async () => {
    const docs = [{ ...archive[0], category: "correspondence", vendor: "Grundstücksverwaltungsgesellschaft Nord",
                    summary: "Jahresabrechnung der Wohnungseigentümergemeinschaft" }];
    for (const width of [1280, 390, 320]) {
      await withPage({ docs }, { viewport: { width, height: 800 }, context: reader }, async (page) => {
        await waitForCount(page, "1 document");
        assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
        const card = page.locator("#list button.doc").first();
        // The category is one line, not a word cut in two.
        const lines = await card.locator(".category").evaluate((node) => {
          const range = document.createRange();
          range.selectNodeContents(node.firstChild);
          return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
        });
        assert.equal(lines, 1, `the category on one line at ${width} px`);
        for (const part of [".vendor", ".summary"]) {
          const style = await card.locator(part).evaluate((node) => {
            const s = getComputedStyle(node);
            return { hyphens: s.hyphens, wrap: s.overflowWrap };
          });
          assert.deepEqual(style, { hyphens: "auto", wrap: "break-word" }, part);
        }
        assert.equal(await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth), 0,
                     `no sideways scrolling at ${width} px`);
      });
    }
  });
});
