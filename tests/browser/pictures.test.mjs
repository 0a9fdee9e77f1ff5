// The documents' pictures in a real headless Chromium against the real
// service: thumbnails on the rows, loaded as they come near the view and
// asked again while the service is still making them; the grid beside the
// list; a multi-page PDF's pages in the document view.
import { existsSync, readdirSync, rmSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  archive, newestFirst, openDoc, openPage, pdfOfPages, startService, timeout, waitForCount, withPage,
} from "./fixtures.mjs";

// Waits until the row's thumbnail of document `id` shows a decoded picture.
async function waitForThumb(page, id) {
  await page.waitForFunction((id) => {
    const img = document.querySelector(`#list img.thumb[data-id="${id}"]`);
    return img && img.complete && img.naturalWidth > 0 && img.src.startsWith("blob:");
  }, id, { timeout });
}

// `count` letters, numbered from 1, a day apart: the first is the newest.
function letters(count) {
  return Array.from({ length: count }, (_, i) => ({
    id: "f" + String(i + 1).padStart(11, "0"), filename: `letter-${i + 1}.pdf`, category: "letter",
    summary: `Letter number ${i + 1}.`, full_text: `Letter ${i + 1}`, processed_at: "2025-01-15T08:00:00Z",
    is_expense: false, date: new Date(Date.UTC(2025, 0, 200 - i)).toISOString().slice(0, 10), ext: ".pdf",
    bytes: pdfOfPages([`Letter ${i + 1}`]),
  }));
}

const threePages = {
  id: "e00000000007", filename: "contract.pdf", category: "contract", summary: "A contract of three pages.",
  full_text: "page one\fpage two\fpage three", processed_at: "2025-03-08T10:00:00Z", is_expense: false,
  date: "2025-03-08", ext: ".pdf", bytes: pdfOfPages(["First page", "Second page", "Third page"]),
};

describe("the documents' pictures", { timeout: 120000 }, () => {
  test("rows show thumbnails, asked again until the service has made them", async () => {
    const service = await startService();
    try {
      // The service makes them at start; without its cache, the page's first
      // requests find them missing and ask again after the pause they name.
      const thumbs = path.join(service.home, "documents", "cache", "thumbs");
      const deadline = Date.now() + timeout;
      while (!(existsSync(thumbs) && readdirSync(thumbs).length === archive.length) && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      assert.equal(readdirSync(thumbs).length, archive.length);
      rmSync(thumbs, { recursive: true, force: true });

      const { page, finish } = await openPage(service);
      try {
        const answers = [];
        page.on("response", (response) => {
          if (response.url().includes("/thumb/")) answers.push([response.status(), response.headers()["content-type"]]);
        });
        await waitForCount(page, "4 documents");
        for (const id of newestFirst) await waitForThumb(page, id);
        assert.ok(answers.some(([status]) => status === 404), JSON.stringify(answers));
        assert.ok(answers.some(([status, type]) => status === 200 && type === "image/webp"), JSON.stringify(answers));
        // Decorative beside the row's own text, which names the document.
        assert.equal(await page.getAttribute(`img.thumb[data-id="${newestFirst[0]}"]`, "alt"), "");
        // The lease's picture is taller than wide, as the scan is.
        const [width, height] = await page.$eval(`img.thumb[data-id="b00000000002"]`,
          (img) => [img.naturalWidth, img.naturalHeight]);
        assert.ok(height > width, `${width} x ${height}`);
      } finally {
        await finish();
      }
    } finally {
      await service.stop();
    }
  });

  test("loads thumbnails only as their rows come near the view", async () => {
    const docs = letters(40);
    await withPage({ docs }, {}, async (page) => {
      await waitForCount(page, "40 documents");
      await waitForThumb(page, docs[0].id);
      const last = docs[39].id;
      assert.equal(await page.getAttribute(`img.thumb[data-id="${last}"]`, "src"), null);
      await page.locator(`#list button.doc[data-id="${last}"]`).scrollIntoViewIfNeeded();
      await waitForThumb(page, last);
    });
  });

  test("offers a grid beside the list, kept for the next visit", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      const tops = () => page.$$eval("#list button.doc", (buttons) =>
        buttons.map((b) => Math.round(b.getBoundingClientRect().top)));
      assert.equal(new Set(await tops()).size, 4, "a row each");
      assert.equal(await page.getAttribute("#view-list", "aria-pressed"), "true");

      await page.click("#view-grid");
      assert.equal(await page.getAttribute("#view-grid", "aria-pressed"), "true");
      assert.equal(await page.getAttribute("#view-list", "aria-pressed"), "false");
      const gridTops = await tops();
      assert.ok(new Set(gridTops).size < 4, "cards side by side: " + gridTops);
      for (const id of newestFirst) await waitForThumb(page, id);
      // A card is led by its picture, above the vendor; no summary.
      const [picture, vendor] = await page.$$eval(`#list button.doc[data-id="a00000000001"] :is(img.thumb, .vendor)`,
        (parts) => parts.map((part) => part.getBoundingClientRect().bottom));
      assert.ok(picture <= vendor, `${picture} ${vendor}`);
      assert.equal(await page.isVisible(`#list button.doc[data-id="a00000000001"] .summary`), false);
      // Opening a document from the grid works as from the list.
      await page.click(`#list button.doc[data-id="c00000000003"]`);
      await page.waitForSelector("#doc-dialog[open]");
      await page.click("#doc-close");
      await page.waitForFunction(() => !document.querySelector("#doc-dialog").open && !location.search.includes("doc="),
                                 null, { timeout });

      await page.reload();
      await waitForCount(page, "4 documents");
      assert.equal(await page.getAttribute("#view-grid", "aria-pressed"), "true");
      assert.ok(new Set(await tops()).size < 4);
      await page.click("#view-list");
      assert.equal(new Set(await tops()).size, 4);
    });
  });

  test("shows a multi-page PDF's pages beside the viewer, with page navigation", async () => {
    await withPage({ docs: [...archive, threePages] }, {}, async (page) => {
      await waitForCount(page, "5 documents");
      const asked = [];
      page.on("request", (request) => {
        const match = request.url().match(/\/page\/\w+\/(\d+)$/);
        if (match) asked.push(Number(match[1]));
      });
      await openDoc(page, threePages.id);
      await page.waitForSelector("#doc-pages:not([hidden])", { timeout });
      const shown = async () => {
        await page.waitForFunction(() => {
          const img = document.querySelector("#doc-pages img.page-picture");
          return img.complete && img.naturalWidth > 0;
        }, null, { timeout });
        return page.locator("#doc-pages .where").textContent();
      };
      assert.equal(await shown(), "Page 1 of 3");
      assert.equal(await page.getAttribute("#doc-pages img.page-picture", "alt"), "Page 1 of contract.pdf");
      assert.equal(await page.isDisabled("#doc-pages button:text('Previous page')"), true);
      // Beside the PDF viewer, which still shows the file.
      assert.equal(await page.isVisible("#doc-viewer iframe"), true);

      await page.click("#doc-pages button:text('Next page')");
      assert.equal(await shown(), "Page 2 of 3");
      await page.click("#doc-pages button[aria-label='Page 3']");
      assert.equal(await shown(), "Page 3 of 3");
      assert.equal(await page.isDisabled("#doc-pages button:text('Next page')"), true);
      assert.equal(await page.getAttribute("#doc-pages button[aria-label='Page 3']", "aria-current"), "true");
      await page.focus("#doc-pages button[aria-label='Page 3']");
      await page.keyboard.press("ArrowLeft");
      assert.equal(await shown(), "Page 2 of 3");
      assert.deepEqual(asked.slice(0, 3), [1, 2, 3]);

      // A document of one page has the viewer alone.
      await page.click("#doc-close");
      await openDoc(page, "a00000000001");
      await page.waitForSelector('#doc-pages[data-pages="1"]', { state: "attached", timeout });
      assert.equal(await page.isVisible("#doc-pages"), false);
    });
  });
});
