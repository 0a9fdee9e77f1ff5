// Choosing documents in the list and changing them at once, in a real
// headless Chromium against the real service: a click, a shift-click for a
// range, "Select all N matches", the action bar, and one Undo for all of it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { listIds, newestFirst, timeout, waitForCount, withPage } from "./fixtures.mjs";

const box = (page, id) => page.locator(`#list input.pick[data-id="${id}"]`);
const categories = (page) => page.$$eval("#list button.doc .category", (spans) => spans.map((s) => s.textContent));

async function untilToast(page, text) {
  await page.locator("#toast").filter({ hasText: text }).waitFor({ timeout });
}

describe("many documents at once", { timeout: 120000 }, () => {
  test("chooses rows by click and shift-click, sets their category, and Undo takes all of it back", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      assert.deepEqual(await listIds(page), newestFirst);
      assert.equal(await page.isVisible("#bulk-bar"), false);
      const before = await categories(page);

      await box(page, newestFirst[0]).click();
      await box(page, newestFirst[2]).click({ modifiers: ["Shift"] });
      assert.equal(await page.textContent("#bulk-count"), "3 selected");
      assert.equal(await box(page, newestFirst[1]).isChecked(), true);
      assert.equal(await box(page, newestFirst[3]).isChecked(), false);
      // A shift-click takes the range off again, from the last row clicked.
      await box(page, newestFirst[1]).click({ modifiers: ["Shift"] });
      assert.equal(await page.textContent("#bulk-count"), "1 selected");
      await box(page, newestFirst[1]).click();
      await box(page, newestFirst[2]).click();
      assert.equal(await page.textContent("#bulk-count"), "3 selected");

      await page.fill("#bulk-category", "Tax 2025");
      await page.click("#bulk-set-category");
      await untilToast(page, "3 documents changed.");
      await page.waitForFunction(() =>
        [...document.querySelectorAll("#list button.doc .category")].filter((s) => s.textContent === "Tax 2025").length === 3,
        null, { timeout });
      assert.equal(await page.isVisible("#bulk-bar"), false);
      assert.equal(await box(page, newestFirst[0]).isChecked(), false);

      await page.click("#toast button");
      await untilToast(page, "Undone: 3 documents as they were.");
      await page.waitForFunction((want) =>
        JSON.stringify([...document.querySelectorAll("#list button.doc .category")].map((s) => s.textContent)) === want,
        JSON.stringify(before), { timeout });
    });
  });

  test("selects all the matches of a search, deletes them into the Trash, and Undo restores them", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      await page.check("#expenses-only");
      await waitForCount(page, "2 of 4 documents");
      await box(page, "a00000000001").click();
      assert.equal(await page.textContent("#bulk-all"), "Select all 2 matches");
      await page.click("#bulk-all");
      assert.equal(await page.textContent("#bulk-count"), "2 selected");
      assert.equal(await page.isVisible("#bulk-all"), false);

      await page.click("#bulk-delete");
      await untilToast(page, "2 documents moved to Trash.");
      await page.locator("#list p.empty").waitFor({ timeout });
      const trash = await (await fetch(new URL("/trash", page.url()))).json();
      assert.deepEqual(trash.trash.map((entry) => entry.document.id).sort(), ["a00000000001", "c00000000003"]);

      await page.click("#toast button");
      await waitForCount(page, "2 of 4 documents");
      assert.deepEqual(await listIds(page), ["a00000000001", "c00000000003"]);
    });
  });

  test("adds a tag to the chosen rows, and a new search chooses afresh", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      await box(page, "b00000000002").click();
      await box(page, "d00000000004").click();
      await page.fill("#bulk-tag", "Keep");
      await page.click("#bulk-add-tag");
      await untilToast(page, "2 documents changed.");
      for (const id of ["b00000000002", "d00000000004"]) {
        await page.locator(`#list li[data-id="${id}"] .row-extras`).filter({ hasText: "#Keep" }).waitFor({ timeout });
      }
      await box(page, "a00000000001").click();
      await page.fill("#search", "lease");
      await waitForCount(page, "1 of 4 documents");
      assert.equal(await page.isVisible("#bulk-bar"), false);
    });
  });
});
