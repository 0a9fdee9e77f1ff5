// The page at home on a phone and from the keyboard: what the first screen
// holds, what folds, where focus goes, what each button names, the sticky
// search header, and axe-core's checks of every view at desktop and phone
// sizes.
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { archive, openDoc, pdfWith, screenshotDir, startService, openPage, timeout, waitForCount, withPage }
  from "./fixtures.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const phone = { width: 390, height: 844 };
const desktop = { width: 1280, height: 800 };

const sideways = (page) => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);

// A failed and a refused file in the inbox of `service`, once the panel shows both.
async function fillInbox(page, service) {
  const inbox = path.join(service.home, "documents", "inbox");
  writeFileSync(path.join(inbox, "notes.txt"), "plain text");
  writeFileSync(path.join(inbox, "scan-03.pdf"), pdfWith("the analysis is busy"));
  await page.locator('#inbox-files li.failed[data-name="scan-03.pdf"]').waitFor({ state: "attached", timeout });
  await page.locator('#inbox-files li.refused[data-name="notes.txt"]').waitFor({ state: "attached", timeout });
}

describe("on a phone", { timeout: 120000 }, () => {
  test("shows the search and the first results on the first screen, with the rest folded", async () => {
    await withPage({ analysisStatus: 503 }, { viewport: phone, expected: [/status of (404|5\d\d)/] },
      async (page, service) => {
        await waitForCount(page, "4 documents");
        await fillInbox(page, service);
        const search = await page.locator("#search").boundingBox();
        const first = await page.locator("#list button.doc").first().boundingBox();
        assert.ok(search.y >= 0 && search.y + search.height <= phone.height, "the search box on the first screen");
        assert.ok(first.y + first.height <= phone.height, `the first result on the first screen (ends at ${first.y + first.height})`);
        const second = await page.locator("#list button.doc").nth(1).boundingBox();
        assert.ok(second.y < phone.height, "and the next one begins there");

        // Upload is a button, and the camera is offered beside it.
        assert.ok(await page.locator("#drop label.button").filter({ hasText: /^Upload$/ }).isVisible());
        const camera = page.locator("#camera");
        assert.equal(await camera.getAttribute("accept"), "image/*");
        assert.equal(await camera.getAttribute("capture"), "environment");
        assert.ok(await page.locator("#drop label.button").filter({ hasText: /^Take a photo$/ }).isVisible());

        // The inbox panel is one line with its counts, and opens on a tap.
        const inboxLine = page.locator("#inbox-status > summary");
        assert.equal(await inboxLine.textContent(), "Inbox 1 failed, 1 refused");
        assert.ok((await inboxLine.boundingBox()).height < 40, "one line");
        assert.ok(await page.locator("#inbox-files").isHidden());
        await inboxLine.click();
        assert.ok(await page.locator('#inbox-files li[data-name="scan-03.pdf"]').isVisible());
        await inboxLine.click();

        // The filters fold behind one control, which says how many are set.
        assert.ok(await page.locator("#category").isHidden());
        const filters = page.locator("#filters-box > summary");
        await filters.click();
        await page.selectOption("#category", "invoice");
        await waitForCount(page, "1 of 4 documents");
        assert.equal(await filters.textContent(), "Filters (1 set)");
        await page.screenshot({ path: path.join(screenshotDir, "page-phone-filters.png") });
        await filters.click();
        assert.ok(await page.locator("#category").isHidden());
        assert.equal(await sideways(page), 0);
      });
  });

  test("fits the document's actions in one row, the rest behind one menu, and never scrolls sideways at 320 px",
    async () => {
      for (const viewport of [phone, { width: 320, height: 640 }]) {
        await withPage({}, { viewport }, async (page) => {
          await waitForCount(page, "4 documents");
          assert.equal(await sideways(page), 0, `the list at ${viewport.width} px`);
          await openDoc(page, "a00000000001");
          const tools = page.locator("#doc-dialog .tools > :is(button, details)");
          const boxes = await tools.evaluateAll((nodes) => nodes.map((n) => n.getBoundingClientRect())
            .map((r) => ({ top: Math.round(r.top), left: r.left, right: r.right })));
          assert.ok(boxes.length >= 2);
          assert.equal(new Set(boxes.map((b) => b.top)).size, 1, "one row");
          assert.ok(boxes.every((b) => b.left >= 0 && b.right <= viewport.width), "within the screen");
          assert.ok(await page.locator("#doc-edit-open").isHidden(), "Edit is in the menu");
          await page.locator("#doc-actions > summary").click();
          await page.locator("#doc-edit-open").waitFor({ timeout });
          assert.equal(await sideways(page), 0, `the open menu at ${viewport.width} px`);
          if (viewport === phone) await page.screenshot({ path: path.join(screenshotDir, "page-phone-actions.png") });
          await page.click("#doc-edit-open");
          assert.ok(await page.locator("#doc-edit").isVisible());
          assert.ok(await page.locator("#doc-edit-open").isHidden(), "the menu closes once a tool is chosen");
          assert.equal(await sideways(page), 0, `the edit form at ${viewport.width} px`);
        });
      }
    });
});

describe("from the keyboard", { timeout: 120000 }, () => {
  test("puts focus on the heading after Save and in the Trash, and on the document's row once closed", async () => {
    await withPage({}, { viewport: desktop }, async (page) => {
      await waitForCount(page, "4 documents");
      // Where the focus is, once it is on `want` (the dialog's close event,
      // which moves it, comes a moment after the dialog is hidden), or
      // where it is when the wait ends.
      const focused = async (want) => {
        const where = () => {
          const node = document.activeElement;
          return node.id || (node.dataset.id ? "row " + node.dataset.id : node.tagName);
        };
        await page.waitForFunction(`(${where})() === ${JSON.stringify(want)}`, null, { timeout }).catch(() => {});
        return page.evaluate(where);
      };
      await page.locator('#list button.doc[data-id="a00000000001"]').focus();
      await page.keyboard.press("Enter");
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      await page.click("#doc-edit-open");
      await page.locator('#doc-edit [name="vendor"]').fill("Joe's Grill");
      await page.keyboard.press("Enter");
      await page.locator("#doc-status").filter({ hasText: "Saved." }).waitFor({ timeout });
      assert.equal(await focused("doc-title"), "doc-title");
      // The list was drawn again after the save; focus finds the new row.
      await page.locator('#list button.doc[data-id="a00000000001"] .vendor').filter({ hasText: "Joe's Grill" })
        .waitFor({ state: "attached", timeout });
      await page.click("#doc-close");
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      assert.equal(await focused("row a00000000001"), "row a00000000001");

      // Opened from its address, not from the list: closed, focus is on its row all the same.
      await page.goto(page.url().split("?")[0] + "?doc=c00000000003");
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      await page.keyboard.press("Escape");
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      assert.equal(await focused("row c00000000003"), "row c00000000003");

      await page.click("#trash-open");
      await page.locator("#trash-dialog[open]").waitFor({ timeout });
      assert.equal(await focused("trash-title"), "trash-title");
    });
  });

  test("names what each button acts on", async () => {
    await withPage({ analysisStatus: 503 }, { viewport: desktop, expected: [/status of (404|5\d\d)/] },
      async (page, service) => {
        await waitForCount(page, "4 documents");
        await fillInbox(page, service);
        for (const name of ["Retry scan-03.pdf", "Remove scan-03.pdf", "Remove notes.txt", "Retry all failed files"]) {
          assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1, name);
        }
        await openDoc(page, "c00000000003");
        for (const name of ["Edit power.pdf", "Analyse again power.pdf", "Delete power.pdf", "Close power.pdf"]) {
          assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1, name);
        }
        await page.click("#doc-delete");
        await waitForCount(page, "3 documents");
        await page.click("#trash-open");
        await page.locator('#trash-list li[data-id="c00000000003"]').waitFor({ timeout });
        for (const name of ["Restore power.pdf", "Delete for good power.pdf"]) {
          assert.equal(await page.getByRole("button", { name, exact: true }).count(), 1, name);
        }
      });
  });

  test("keeps the search at the top while the list scrolls, with Back to top far down", async () => {
    const many = Array.from({ length: 60 }, (_, i) => ({
      ...archive[0], id: "9" + String(i).padStart(11, "0"), filename: `scan-${i}.pdf`,
      date: `2024-01-${String(1 + (i % 28)).padStart(2, "0")}`, bytes: pdfWith(`paper ${i}`) }));
    for (const viewport of [desktop, phone]) {
      await withPage({ docs: many }, { viewport }, async (page) => {
        await waitForCount(page, "60 documents");
        assert.ok(await page.locator("#to-top").isHidden(), "not at the top of the page");
        await page.mouse.wheel(0, 4 * viewport.height);
        await page.locator("#to-top").waitFor({ timeout });
        assert.ok(await page.evaluate(() => window.scrollY) > 2 * viewport.height);
        const header = await page.locator("header.top").boundingBox();
        assert.equal(Math.round(header.y), 0, "the search header stays at the top");
        assert.ok(await page.locator("#search").isVisible());
        await page.screenshot({ path: path.join(screenshotDir, `page-scrolled-${viewport.width}.png`) });
        await page.click("#to-top");
        await page.waitForFunction(() => window.scrollY === 0, null, { timeout });
        assert.equal(await page.evaluate(() => document.activeElement.id), "search");
        await page.locator("#to-top").waitFor({ state: "hidden", timeout });
      });
    }
  });
});

// Each view by the steps that show it from the list; axe-core runs on it.
const views = [
  ["the list", async () => {}],
  ["the inbox panel, open", async (page) => {
    const line = page.locator("#inbox-status > summary");
    if (await line.isVisible()) await line.click();
  }],
  ["the filters, open", async (page) => {
    const toggle = page.locator("#filters-box > summary");
    if (await toggle.isVisible()) await toggle.click();
  }],
  ["a document", async (page) => {
    await openDoc(page, "a00000000001");
    await page.locator("#doc-viewer iframe").waitFor({ timeout });
  }],
  ["a document's menu", async (page) => {
    await openDoc(page, "a00000000001");
    const menu = page.locator("#doc-actions > summary");
    if (await menu.isVisible()) await menu.click();
  }],
  ["the edit form", async (page) => {
    await openDoc(page, "b00000000002");
    const menu = page.locator("#doc-actions > summary");
    if (await menu.isVisible()) await menu.click();
    await page.click("#doc-edit-open");
  }],
  ["the edit form, with a value saved elsewhere beside the one typed", async (page, service) => {
    await openEditor(page, "c00000000003");
    await page.locator('#doc-edit [name="vendor"]').fill("Typed here " + Date.now());
    await fetch(service.url + "/doc/c00000000003", { method: "PATCH", headers: { "Content-Type": "application/json" },
                                                      body: JSON.stringify({ vendor: "Saved elsewhere " + Date.now() }) });
    await page.locator("#doc-edit .saved-meanwhile").waitFor({ timeout });
  }],
  ["the question before typed text is discarded", async (page) => {
    await openEditor(page, "c00000000003");
    await page.locator('#doc-edit [name="vendor"]').fill("Typed here");
    await page.keyboard.press("Escape");
    await page.locator("#ask-dialog").waitFor({ timeout });
  }],
  ["the upload report, folded, with failures and Send again", async (page) => {
    let cut = false;
    await page.route((url) => url.pathname === "/ingest", (route) => (cut ? route.continue() : (cut = true, route.abort())));
    await page.setInputFiles("#picker", Array.from({ length: 11 }, (_, i) => ({
      name: `notes ${i}.txt`, mimeType: "text/plain", buffer: Buffer.from("plain text " + i) })));
    await page.locator("#uploads-summary").filter({ hasText: /^11 files: 11 failed$/ }).waitFor({ timeout });
    const summary = page.locator("#uploads-summary");
    if (!(await page.locator("#uploads").isVisible())) await summary.click();
    await page.locator("#uploads .again button").waitFor({ timeout });
  }],
  ["the trash, with a document and an inbox file", async (page, service) => {
    await removedFromInbox(service);
    // In the trash from the first size on; nothing else here opens it.
    await fetch(service.url + "/doc/d00000000004", { method: "DELETE" });
    await page.click("#trash-open");
    await page.locator("#trash-list li[data-kind=inbox]").first().waitFor({ timeout });
  }],
  ["the question before the trash is emptied", async (page, service) => {
    await removedFromInbox(service);
    await page.click("#trash-open");
    await page.locator("#trash-list li[data-kind=inbox]").first().waitFor({ timeout });
    await page.click("#trash-empty");
    await page.locator("#ask-dialog").waitFor({ timeout });
  }],
];

// Opens the edit form of document `id`, through the document's menu on a phone.
async function openEditor(page, id) {
  await openDoc(page, id);
  const menu = page.locator("#doc-actions > summary");
  if (await menu.isVisible()) await menu.click();
  await page.click("#doc-edit-open");
}

// A refused file written into the inbox of `service` and removed from it, into the trash.
async function removedFromInbox(service) {
  const name = `refused-${Date.now()}.txt`;
  writeFileSync(path.join(service.home, "documents", "inbox", name), "plain text");
  for (let tries = 0; ; tries++) {
    const answer = await fetch(service.url + "/inbox/" + encodeURIComponent(name), { method: "DELETE" });
    if (answer.ok) return;
    if (tries > 200) throw new Error("the inbox never took " + name + ": " + answer.status);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

async function axeViolations(page) {
  await page.evaluate(axeSource);  // run by the devtools protocol: the page's policy does not apply
  return page.evaluate(async () => {
    const results = await window.axe.run(document, { resultTypes: ["violations"] });
    return results.violations.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`);
  });
}

describe("axe-core", { timeout: 240000 }, () => {
  test("finds no violation in any view at desktop and phone sizes", async () => {
    const service = await startService({ analysisStatus: 503 });
    try {
      let filled = false;
      for (const viewport of [desktop, phone]) {
        for (const [name, show] of views) {
          const { page, finish } = await openPage(service, { viewport, expected: [/status of (4\d\d|5\d\d)/, /net::ERR_FAILED/] });
          try {
            await waitForCount(page, /^\d+ documents?$/);  // one may be in the trash by now
            if (!filled) {
              await fillInbox(page, service);
              filled = true;
            }
            await page.locator("#inbox-files li.failed").waitFor({ state: "attached", timeout });
            await show(page, service);
            assert.deepEqual(await axeViolations(page), [], `${name} at ${viewport.width}×${viewport.height}`);
          } finally {
            await finish();
          }
        }
      }
      // The token prompt, of a service that asks for one.
      const guarded = await startService({ token: "t0ken" });
      try {
        for (const viewport of [desktop, phone]) {
          const { page, finish } = await openPage(guarded, { viewport, expected: [/status of 401/] });
          try {
            await page.locator("#token-dialog").waitFor({ timeout });
            assert.deepEqual(await axeViolations(page), [], `the token prompt at ${viewport.width}×${viewport.height}`);
          } finally {
            await finish();
          }
        }
      } finally {
        await guarded.stop();
      }
    } finally {
      await service.stop();
    }
  });
});
