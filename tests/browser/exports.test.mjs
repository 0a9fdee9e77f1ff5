// Exports of what the search finds, in a real headless Chromium against the
// real service: "Export these N" as CSV and as ZIP, the files as saved.
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { archive, parseCsv, timeout, waitForCount, withPage } from "./fixtures.mjs";

async function saved(page, selector) {
  const download = page.waitForEvent("download", { timeout });
  await page.click(selector);
  const file = await download;
  return { name: file.suggestedFilename(), path: await file.path() };
}

describe("exports", { timeout: 120000 }, () => {
  test("take out what the search finds, as CSV and as ZIP, from the links next to the totals", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      assert.equal(await page.textContent("#export-label"), "Export these 4");
      await page.check("#expenses-only");
      await waitForCount(page, "2 of 4 documents");
      assert.equal(await page.textContent("#export-label"), "Export these 2");
      assert.equal(await page.getAttribute("#export-csv", "aria-label"), "Export these 2 as CSV");

      const csv = await saved(page, "#export-csv");
      assert.equal(csv.name, "documents.csv");
      const [header, ...rows] = parseCsv(readFileSync(csv.path, "utf8"));
      assert.deepEqual(header, ["id", "date", "vendor", "amount", "category", "summary", "pdf_path", "tags", "note"]);
      assert.deepEqual(rows.map((row) => row[0]), ["a00000000001", "c00000000003"]);

      const zip = await saved(page, "#export-zip");
      assert.equal(zip.name, "documents.zip");
      execFileSync("unzip", ["-tq", zip.path]);
      const listing = execFileSync("unzip", ["-Z1", zip.path], { encoding: "utf8" }).trim().split("\n");
      assert.deepEqual(listing, ["store/a00000000001.pdf", "records/receipt/a00000000001.md",
                                 "store/c00000000003.pdf", "records/invoice/c00000000003.md", "documents.csv"]);
      const copy = execFileSync("unzip", ["-p", zip.path, "store/c00000000003.pdf"]);
      assert.ok(copy.equals(archive.find((doc) => doc.id === "c00000000003").bytes));

      // Nothing found, nothing to export.
      await page.fill("#search", "nothing-holds-this");
      await page.locator("#export").waitFor({ state: "hidden", timeout });
    });
  });

  test("with a token, the export goes through the page's own requests", async () => {
    await withPage({ token: "s3cret" }, {
      expected: [/Failed to load resource: the server responded with a status of 401/],
    }, async (page) => {
      await page.locator("#token-dialog").waitFor({ state: "visible", timeout });
      await page.fill("#token-input", "s3cret");
      await page.keyboard.press("Enter");
      await waitForCount(page, "4 documents");
      const csv = await saved(page, "#export-csv");
      assert.equal(parseCsv(readFileSync(csv.path, "utf8")).length, 5);
    });
  });
});
