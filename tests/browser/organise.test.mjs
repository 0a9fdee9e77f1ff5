// Organising the archive on the page, in a real headless Chromium against the
// real service: tags on rows and documents, notes, a vendor's papers and the
// vendor suggestions, amounts grouped by currency, and the failed analyses.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { archive, listIds, openDoc, pdfWith, timeout, waitForCount, withPage } from "./fixtures.mjs";

const [diner, lease, power, letter] = archive;
// Joe's Diner and the power bill carry tags, one of them written two ways.
const tagged = [{ ...diner, tags: ["Travel"] }, lease, { ...power, tags: ["Tax 2025", "travel"] }, letter];

const serviceDoc = async (page, service, id) => (await page.request.get(service.url + "/doc/" + id)).json();
const rowTags = (page, id) => page.$$eval(`#list li[data-id="${id}"] .row-extras .chip`, (chips) => chips.map((c) => c.textContent));

describe("organising the archive", { timeout: 120000 }, () => {
  test("tags show on rows and on the document, filter with a click, and are added and removed there", async () => {
    await withPage({ docs: tagged }, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      assert.deepEqual(await rowTags(page, "a00000000001"), ["#Travel"]);
      assert.deepEqual(await rowTags(page, "c00000000003"), ["#Tax 2025", "#travel"]);
      assert.deepEqual(await rowTags(page, "b00000000002"), []);
      // The matches' tags to narrow by, folded: "Travel" and "travel" are one.
      assert.deepEqual(await page.$$eval("#tag-facets .chip", (chips) => chips.map((c) => c.textContent)),
                       ["#Travel 2", "#Tax 2025 1"]);

      await page.locator('#list li[data-id="c00000000003"] .row-extras .chip').filter({ hasText: "#travel" }).click();
      await page.waitForFunction(() => location.search === "?tag=travel", null, { timeout });
      await waitForCount(page, "2 of 4 documents");
      assert.deepEqual(await listIds(page), ["a00000000001", "c00000000003"]);
      await page.locator("#tag-facets .chip").filter({ hasText: "#Tax 2025" }).click();
      await page.waitForFunction(() => location.search === "?tag=travel&tag=Tax+2025", null, { timeout });
      await waitForCount(page, "1 of 4 documents");
      // What is exported is what is shown: every tag filter goes along.
      assert.equal(await page.getAttribute("#export-csv", "href"), "/find.csv?tag=travel&tag=Tax+2025");
      await page.getByRole("button", { name: "Remove the tag filter travel" }).click();
      await page.waitForFunction(() => location.search === "?tag=Tax+2025", null, { timeout });
      await waitForCount(page, "1 of 4 documents");
      await page.getByRole("button", { name: "Remove the tag filter Tax 2025" }).click();
      await waitForCount(page, "4 documents");

      // On the document: the tags the archive holds are suggested, a new
      // one is saved at once, and one is taken off.
      await openDoc(page, "b00000000002");
      assert.equal(await page.locator("#doc-tags").textContent(), "No tags");
      await page.waitForFunction(() => document.querySelectorAll("#tag-suggestions option").length === 2, null, { timeout });
      assert.deepEqual(await page.$$eval("#tag-suggestions option", (options) => options.map((o) => o.value)),
                       ["Travel", "Tax 2025"]);
      await page.fill("#doc-tag-input", "  Garden   flat ");
      await page.press("#doc-tag-input", "Enter");
      await page.locator("#doc-status").filter({ hasText: "Tags saved." }).waitFor({ timeout });
      await page.fill("#doc-tag-input", "Travel");
      await page.press("#doc-tag-input", "Enter");
      await page.locator("#doc-tags .tag").nth(1).waitFor({ timeout });
      assert.deepEqual(await page.$$eval("#doc-tags .tag", (chips) => chips.map((c) => c.textContent)),
                       ["#Garden flat", "#Travel"]);
      assert.deepEqual((await serviceDoc(page, service, "b00000000002")).tags, ["Garden flat", "Travel"]);
      // The same tag typed again in another case adds nothing.
      await page.fill("#doc-tag-input", "TRAVEL");
      await page.press("#doc-tag-input", "Enter");
      assert.equal(await page.inputValue("#doc-tag-input"), "");
      await page.getByRole("button", { name: "Remove the tag Garden flat" }).click();
      await page.waitForFunction(() => document.querySelectorAll("#doc-tags .tag").length === 1, null, { timeout });
      assert.deepEqual((await serviceDoc(page, service, "b00000000002")).tags, ["Travel"]);

      // A tag on the document filters by it too.
      await page.locator("#doc-tags .tag").filter({ hasText: "#Travel" }).click();
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      await waitForCount(page, "3 of 4 documents");
      assert.deepEqual(await listIds(page), ["a00000000001", "b00000000002", "c00000000003"]);
      assert.deepEqual(await rowTags(page, "b00000000002"), ["#Travel"]);
    });
  });

  test("a note is shown and edited with the document's fields, and found by its words", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      await openDoc(page, "d00000000004");
      assert.ok(await page.locator("#doc-note-box").isHidden(), "no note yet");
      await page.click("#doc-edit-open");
      await page.fill('#doc-edit textarea[name="note"]', "Bring a packed lunch.\nPay 5 EUR at the gate.");
      await page.click('#doc-edit button[type="submit"]');
      await page.locator("#doc-status").filter({ hasText: "Saved." }).waitFor({ timeout });
      assert.equal(await page.locator("#doc-note").textContent(), "Bring a packed lunch.\nPay 5 EUR at the gate.");
      assert.equal((await serviceDoc(page, service, "d00000000004")).note, "Bring a packed lunch.\nPay 5 EUR at the gate.");
      await page.click("#doc-close");

      await page.fill("#search", "packed lunch");
      await waitForCount(page, "1 of 4 documents");
      assert.deepEqual(await listIds(page), ["d00000000004"]);
      const match = page.locator('#list li[data-id="d00000000004"] .match');
      assert.equal(await match.locator(".from").textContent(), "Note: ");
      assert.deepEqual(await match.locator("mark").allTextContents(), ["packed", "lunch"]);
    });
  });

  test("a vendor's name leads to all of its papers with their totals, and vendor fields suggest as you type", async () => {
    const more = [
      { id: "e00000000005", filename: "power-jan.pdf", category: "invoice", summary: "Electricity bill for January.",
        full_text: "City Power\nAmount due 51.30 EUR", processed_at: "2025-02-05T10:00:00Z", is_expense: true,
        amount: "51.30 EUR", vendor: "City Power", date: "2025-01-31", ext: ".pdf", bytes: pdfWith("January") },
      { id: "f00000000006", filename: "taxi.pdf", category: "receipt", summary: "A ride to the station.",
        full_text: "Taxi City", processed_at: "2025-02-06T10:00:00Z", is_expense: true, amount: "18.00 EUR",
        vendor: "Taxi Citý", date: "2025-02-06", ext: ".pdf", bytes: pdfWith("Taxi") },
    ];
    await withPage({ docs: [...archive, ...more] }, {}, async (page) => {
      await waitForCount(page, "6 documents");
      await openDoc(page, "c00000000003");
      const link = page.locator("#doc-fields a").filter({ hasText: "City Power" });
      assert.equal(await link.getAttribute("href"), "/?vendor_is=City+Power");
      await link.click();
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      await page.waitForFunction(() => location.search === "?vendor_is=City+Power", null, { timeout });
      await waitForCount(page, "2 of 6 documents");
      assert.equal(await page.locator("#vendor-title").textContent(), "All papers from “City Power”");
      assert.deepEqual(await listIds(page), ["c00000000003", "e00000000005"]);
      assert.equal(await page.locator("#totals").textContent(), "2 expenses, 99.50 EUR");
      await page.getByRole("button", { name: "Remove the vendor filter City Power" }).click();
      await waitForCount(page, "6 documents");
      assert.ok(await page.locator("#vendor-head").isHidden());

      // The vendor filter suggests vendors by a word's beginning, folded, the
      // most frequent first; and matches whole words.
      await page.fill("#vendor", "CIT");
      await page.waitForFunction(() => document.querySelectorAll("#vendor-suggestions option").length === 2, null, { timeout });
      assert.deepEqual(await page.$$eval("#vendor-suggestions option", (options) => options.map((o) => o.value)),
                       ["City Power", "Taxi Citý"]);
      await waitForCount(page, "0 of 6 documents");
      await page.fill("#vendor", "city");
      await waitForCount(page, "3 of 6 documents");

      // The edit form's vendor field suggests too.
      await page.fill("#vendor", "");
      await waitForCount(page, "6 documents");
      await openDoc(page, "a00000000001");
      await page.click("#doc-edit-open");
      await page.fill('#doc-edit input[name="vendor"]', "joe");
      await page.waitForFunction(() => [...document.querySelectorAll("#vendor-suggestions option")].map((o) => o.value).join() === "Joe's Diner",
                                 null, { timeout });
      assert.equal(await page.getAttribute('#doc-edit input[name="vendor"]', "list"), "vendor-suggestions");
    });
  });

  test("a vendor is renamed, or merged into another, in all of its papers as one change with one Undo", async () => {
    const more = [
      { id: "e00000000005", filename: "power-jan.pdf", category: "invoice", summary: "Electricity bill for January.",
        full_text: "City Power", processed_at: "2025-02-05T10:00:00Z", is_expense: true, amount: "51.30 EUR",
        vendor: "City Power", date: "2025-01-31", ext: ".pdf", bytes: pdfWith("January") },
      { id: "f00000000006", filename: "power-dec.pdf", category: "invoice", summary: "Electricity bill for December.",
        full_text: "City Power AG", processed_at: "2025-01-05T10:00:00Z", is_expense: true, amount: "40.00 EUR",
        vendor: "City Power AG", date: "2024-12-31", ext: ".pdf", bytes: pdfWith("December") },
    ];
    await withPage({ docs: [...archive, ...more] }, {}, async (page, service) => {
      await page.goto(service.url + "/?vendor_is=City+Power");
      await waitForCount(page, "2 of 6 documents");
      await page.getByRole("button", { name: "Rename or merge the vendor City Power" }).click();
      assert.equal(await page.inputValue("#vendor-rename-input"), "City Power");
      await page.fill("#vendor-rename-input", "Stadtwerke");
      await page.click('#vendor-rename button[type="submit"]');
      await page.waitForFunction(() => location.search === "?vendor_is=Stadtwerke", null, { timeout });
      await waitForCount(page, "2 of 6 documents");
      await page.locator("#toast").filter({ hasText: "Renamed “City Power” to “Stadtwerke”: 2 papers." }).waitFor({ timeout });
      for (const id of ["c00000000003", "e00000000005"]) {
        assert.equal((await serviceDoc(page, service, id)).vendor, "Stadtwerke");
      }
      await page.locator("#toast button").filter({ hasText: "Undo" }).click();
      await page.waitForFunction(() => location.search === "?vendor_is=City+Power", null, { timeout });
      await waitForCount(page, "2 of 6 documents");
      for (const id of ["c00000000003", "e00000000005"]) {
        assert.equal((await serviceDoc(page, service, id)).vendor, "City Power");
      }

      // A name another vendor has merges the two.
      await page.getByRole("button", { name: "Rename or merge the vendor City Power" }).click();
      await page.fill("#vendor-rename-input", "City Power AG");
      await page.click('#vendor-rename button[type="submit"]');
      await page.waitForFunction(() => location.search === "?vendor_is=City+Power+AG", null, { timeout });
      await waitForCount(page, "3 of 6 documents");
      await page.locator("#toast").filter({ hasText: "Merged “City Power” into “City Power AG”: 2 papers." }).waitFor({ timeout });
      assert.equal(await page.locator("#totals").textContent(), "3 expenses, 139.50 EUR");
      const vendors = await (await page.request.get(service.url + "/vendors?prefix=city")).json();
      assert.deepEqual(vendors.vendors, [{ vendor: "City Power AG", count: 3 }]);
    });
  });

  test("sorted by amount, each currency is a group with its total; a failed analysis's mark leads to all of them", async () => {
    const yen = { id: "e00000000005", filename: "tokyo.pdf", category: "receipt", summary: "Noodles.", full_text: "Ramen",
                  processed_at: "2025-03-07T10:00:00Z", is_expense: true, amount: "¥1,320", vendor: "Ramen Bar",
                  date: "2025-03-07", ext: ".pdf", bytes: pdfWith("Ramen") };
    const failed = { id: "f00000000006", filename: "blurry.pdf", category: "other", summary: "Failed to parse document",
                     full_text: "not JSON at all", processed_at: "2025-03-08T10:00:00Z", is_expense: false, ext: ".pdf",
                     bytes: pdfWith("blurry") };
    await withPage({ docs: [...archive, yen, failed] }, {}, async (page) => {
      await waitForCount(page, "6 documents");
      await page.selectOption("#sort", "amount");
      await page.waitForFunction(() => location.search === "?sort=amount", null, { timeout });
      await page.locator("#list li.group").first().waitFor({ timeout });
      const order = await page.$$eval("#list ul.docs > li", (items) =>
        items.map((li) => li.classList.contains("group") ? li.textContent : li.dataset.id));
      assert.deepEqual(order, [
        "EUR: 48.20 EUR in 1 expense", "c00000000003",
        "JPY: 1,320 JPY in 1 expense", "e00000000005",
        "USD: 12.50 USD in 1 expense", "a00000000001",
        // Then by date, and the undated by the time they were archived.
        "Without a readable amount", "b00000000002", "f00000000006", "d00000000004",
      ]);

      const flag = page.locator('#list li[data-id="f00000000006"] .flag');
      assert.equal(await flag.textContent(), "analysis failed");
      await flag.click();
      await page.waitForFunction(() => location.search === "?analysis=failed", null, { timeout });
      await waitForCount(page, "1 of 6 documents");
      assert.deepEqual(await listIds(page), ["f00000000006"]);
      assert.ok(await page.isChecked("#failed-only"));
      await page.uncheck("#failed-only");
      await waitForCount(page, "6 documents");
    });
  });
});
