// Nothing lost by a click and nothing typed thrown away, in a real headless
// Chromium against the real service: typed text kept through Escape, Close,
// Back, a refused save and news of changes made elsewhere; every upload of a
// batch accounted for; a document printed and its link copied.
//
//   TESSALY_TEST_SERVICE=build/tessaly_test_service TESSALY_SCREENSHOT_DIR=build \
//     node --test --test-concurrency=1 tests/browser/*.test.mjs
import path from "node:path";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  downloadedLedger, openDoc, pdfWith, screenshotDir, timeout, waitForCount, withPage,
} from "./fixtures.mjs";

describe("typed text", { timeout: 120000 }, () => {
  test("never throws typed text away: Escape, Close, the backdrop and Back ask first", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      await openDoc(page, "a00000000001");
      await page.click("#doc-edit-open");
      // Nothing typed: Escape closes at once.
      await page.keyboard.press("Escape");
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });

      await openDoc(page, "a00000000001");
      await page.click("#doc-edit-open");
      const vendor = page.locator('#doc-edit [name="vendor"]');
      await vendor.fill("Typed Vendor");
      const ask = page.locator("#ask-dialog");
      const leaves = [
        ["Escape", () => page.keyboard.press("Escape")],
        ["Close", () => page.click("#doc-close")],
        ["the backdrop", () => page.mouse.click(3, 3)],
        ["Back", () => page.goBack()],
      ];
      for (const [how, leave] of leaves) {
        await leave();
        await ask.waitFor({ state: "visible", timeout });
        assert.equal(await page.locator("#ask-title").textContent(), "Discard your changes to “diner.pdf”?", how);
        await page.click("#ask-no");  // Keep editing
        await ask.waitFor({ state: "hidden", timeout });
        assert.ok(await page.locator("#doc-dialog").isVisible(), how);
        assert.equal(await vendor.inputValue(), "Typed Vendor", how);
        await page.waitForFunction(() => new URLSearchParams(location.search).get("doc") === "a00000000001", null, { timeout });
      }
      await page.click("#doc-close");
      await page.click("#ask-yes");  // Discard changes
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      assert.equal((await (await fetch(service.url + "/doc/a00000000001")).json()).vendor, "Joe's Diner");
    });
  });

  test("after a refused save keeps what was typed beside the values saved elsewhere, field by field", async () => {
    await withPage({}, { expected: [/status of 412/, /net::ERR_FAILED/] }, async (page, service) => {
      // Without the service's news, which could bring the other tab's change
      // before the save: only the refused save tells of it.
      await page.route((url) => url.pathname === "/events", (route) => route.abort());
      await page.reload();
      await waitForCount(page, "4 documents");
      await openDoc(page, "c00000000003");
      await page.click("#doc-edit-open");
      const field = (name) => page.locator(`#doc-edit [name="${name}"]`);
      await field("vendor").fill("This Tab Power");
      await field("category").fill("this-tab");
      await field("amount").fill("50.00 EUR");
      // Another tab saves first: two of the fields typed here, and one that is not.
      const etag = (await fetch(service.url + "/doc/c00000000003")).headers.get("etag");
      const other = await fetch(service.url + "/doc/c00000000003", {
        method: "PATCH", headers: { "Content-Type": "application/json", "If-Match": etag },
        body: JSON.stringify({ vendor: "Other Tab Power", category: "other-tab", summary: "Saved in the other tab" }) });
      assert.equal(other.status, 200);
      await page.locator('#doc-edit button[type="submit"]').click();
      await page.locator("#doc-status").filter({ hasText: "saved elsewhere" }).waitFor({ timeout });
      assert.match(await page.locator("#doc-status").textContent(), /Category, Vendor/);
      assert.equal(await field("vendor").inputValue(), "This Tab Power");
      assert.equal(await field("category").inputValue(), "this-tab");
      assert.equal(await field("amount").inputValue(), "50.00 EUR");
      assert.equal(await field("summary").inputValue(), "Saved in the other tab", "taken, as nothing was typed there");
      const notes = page.locator("#doc-edit .saved-meanwhile");
      assert.deepEqual(await notes.evaluateAll((all) => all.map((n) => [n.dataset.field, n.querySelector(".saved-value").textContent])),
                       [["category", "other-tab"], ["vendor", "Other Tab Power"]]);
      await page.screenshot({ path: path.join(screenshotDir, "page-conflict.png") });
      // Take the saved category, keep this tab's vendor, and save again.
      await notes.filter({ hasText: "other-tab" }).locator("button").click();
      assert.equal(await field("category").inputValue(), "other-tab");
      assert.equal(await notes.count(), 1);
      await page.locator('#doc-edit button[type="submit"]').click();
      await page.locator("#doc-status").filter({ hasText: "Saved." }).waitFor({ timeout });
      const saved = await (await fetch(service.url + "/doc/c00000000003")).json();
      assert.deepEqual([saved.vendor, saved.category, saved.amount, saved.summary],
                       ["This Tab Power", "other-tab", "50.00 EUR", "Saved in the other tab"]);
      await page.click("#doc-close");
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      assert.equal((await downloadedLedger(page)).get("c00000000003").vendor, "This Tab Power");
    });
  });

  test("follows a document saved elsewhere; while editing it says so and keeps the form", async () => {
    await withPage({}, {}, async (page, service) => {
      const stream = page.waitForResponse((r) => new URL(r.url()).pathname === "/events", { timeout });
      await page.reload();
      await stream;
      await waitForCount(page, "4 documents");
      await openDoc(page, "d00000000004");
      await page.locator("#doc-edit-open:enabled").waitFor({ timeout });
      const patch = (fields) => fetch(service.url + "/doc/d00000000004", {
        method: "PATCH", headers: { "Content-Type": "application/json" }, body: JSON.stringify(fields) });
      assert.equal((await patch({ summary: "Changed in another tab" })).status, 200);
      await page.locator("#doc-fields").filter({ hasText: "Changed in another tab" }).waitFor({ timeout });

      await page.click("#doc-edit-open");
      const field = (name) => page.locator(`#doc-edit [name="${name}"]`);
      await field("vendor").fill("Mine");
      assert.equal((await patch({ vendor: "Theirs", amount: "9.00 EUR" })).status, 200);
      await page.locator("#doc-status").filter({ hasText: "saved elsewhere while you were editing" }).waitFor({ timeout });
      assert.equal(await field("vendor").inputValue(), "Mine");
      assert.equal(await field("amount").inputValue(), "9.00 EUR");
      assert.equal(await page.locator('#doc-edit .saved-meanwhile[data-field="vendor"] .saved-value').textContent(), "Theirs");
      await page.locator('#doc-edit button[type="submit"]').click();
      await page.locator("#doc-status").filter({ hasText: "Saved." }).waitFor({ timeout });
      const saved = await (await fetch(service.url + "/doc/d00000000004")).json();
      assert.deepEqual([saved.vendor, saved.amount, saved.summary], ["Mine", "9.00 EUR", "Changed in another tab"]);
    });
  });

});

describe("uploads", { timeout: 180000 }, () => {
  test("accounts for every file of a batch, failures first, and sends again what may pass", async () => {
    await withPage({}, { expected: [/status of (400|415|422|500)/, /net::ERR_FAILED/] }, async (page) => {
      await waitForCount(page, "4 documents");
      const files = Array.from({ length: 38 }, (_, i) => ({
        name: `scan ${String(i).padStart(2, "0")}.pdf`, mimeType: "application/pdf", buffer: pdfWith(`batch paper ${i}`) }));
      files.splice(20, 0, { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("plain text") });
      files.push({ name: "scan 05 again.pdf", mimeType: "application/pdf", buffer: files[5].buffer });
      await page.setInputFiles("#picker", files);
      const counts = page.locator("#uploads li.batch > .count");
      await page.locator("#uploads-summary").filter({ hasText: "40 files: 38 archived, 1 already in the archive, 1 failed" })
        .waitFor({ timeout: 90000 });
      await waitForCount(page, "42 documents");
      const first = page.locator("#uploads li.batch").first();
      const lines = first.locator("li.file");
      assert.equal(await lines.count(), 10, "the rest folded");
      assert.equal(await lines.first().getAttribute("data-name"), "notes.txt", "the failure first");
      assert.match(await lines.first().locator(".outcome").textContent(), /unsupported file type: \.txt/);
      assert.equal(await first.locator(".again button").count(), 0, "a refused file would fail again");
      const more = first.locator("button.link");
      assert.equal(await more.textContent(), "and 30 more");
      await more.click();
      assert.equal(await lines.count(), 40);
      assert.equal(await more.getAttribute("aria-expanded"), "true");
      assert.equal(new Set(await lines.evaluateAll((all) => all.map((li) => li.dataset.name))).size, 40, "each file its line");

      // The next batch has its own counts; a file that did not reach the
      // service is sent again with one click.
      let cut = 0;
      await page.route((url) => url.pathname === "/ingest", (route) => (cut++ === 0 ? route.abort() : route.continue()));
      await page.setInputFiles("#picker", [
        { name: "flaky.pdf", mimeType: "application/pdf", buffer: pdfWith("flaky network") },
        { name: "steady.pdf", mimeType: "application/pdf", buffer: pdfWith("steady network") }]);
      const summary = page.locator("#uploads-summary");
      await summary.filter({ hasText: /^2 files: 1 archived, 1 failed$/ }).waitFor({ timeout });
      assert.deepEqual(await counts.allTextContents(), ["40 files: 38 archived, 1 already in the archive, 1 failed"]);
      const newest = page.locator("#uploads li.batch").first();
      assert.equal(await newest.locator("li.file").first().getAttribute("data-name"), "flaky.pdf");
      assert.equal(await newest.locator("li.file .outcome").first().textContent(), "Cannot reach the service");
      await page.locator("#uploads li.batch").nth(1).locator("button.link").click();  // the 40 folded again
      await page.locator("#uploads-box").screenshot({ path: path.join(screenshotDir, "page-upload-batches.png") });
      await newest.locator(".again button").filter({ hasText: "Send again" }).click();
      await summary.filter({ hasText: /^2 files: 2 archived$/ }).waitFor({ timeout });
      await waitForCount(page, "44 documents");
      assert.equal(cut, 3);
    });
  });

});

describe("print and share", { timeout: 120000 }, () => {
  test("prints a document as its fields and transcription, and copies its link", async () => {
    await withPage({}, {}, async (page, service) => {
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: service.url });
      await waitForCount(page, "4 documents");
      await openDoc(page, "c00000000003");
      await page.locator("#doc-viewer iframe").waitFor({ timeout });
      await page.locator("#doc-text").filter({ hasText: "212 kWh" }).waitFor({ timeout });
      await page.emulateMedia({ media: "print" });
      const shown = (selector) => page.locator(selector).evaluateAll((all) => all.filter((e) => e.checkVisibility()).length);
      assert.equal(await shown("button"), 0, "no buttons");
      for (const hidden of ["#doc-viewer", "header.top", "#list", "aside.upload"]) assert.equal(await shown(hidden), 0, hidden);
      for (const part of ["#doc-title", "#doc-fields", "#doc-text"]) assert.equal(await shown(part), 1, part);
      assert.match(await page.locator("#doc-fields").textContent(), /City Power.*48\.20 EUR/s);
      const text = await page.locator("#doc-text").evaluate((pre) => ({ scroll: pre.scrollHeight, client: pre.clientHeight }));
      assert.equal(text.scroll, text.client, "the whole transcription, not a scrolled box");
      await page.pdf({ path: path.join(screenshotDir, "page-print.pdf") });
      await page.emulateMedia({ media: "screen" });

      await page.click("#doc-copy-link");
      await page.locator("#toast").filter({ hasText: "Link copied" }).waitFor({ timeout });
      const link = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(link, service.url + "/?doc=c00000000003");
      const other = await page.context().newPage();
      await other.goto(link);
      await other.locator("#doc-dialog[open]").waitFor({ timeout });
      assert.equal(await other.locator("#doc-title").textContent(), "power.pdf");
      await other.close();
    });
  });

});
