// The formats of phones and scanners in the page: a HEIC photo and a TIFF
// of three pages, made at test time with libvips's command line, are shown
// as the service's JPEG renditions of their first pages, the TIFF's pages
// below, and downloaded as they were stored.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { openDoc, pngOf, timeout, withPage } from "./fixtures.mjs";

// A picture written by `vips` in the format that `name`'s extension names:
// pages of `width` x `height`, one for each of `colours`, stacked.
function picture(name, width, height, colours) {
  const dir = mkdtempSync(path.join(os.tmpdir(), "tessaly-formats-"));
  try {
    let stacked = "";
    colours.forEach((colour, i) => {
      const page = path.join(dir, `page${i}.png`);
      writeFileSync(page, pngOf(width, height, colour));
      if (i === 0) {
        stacked = page;
        return;
      }
      const joined = path.join(dir, `joined${i}.v`);
      execFileSync("vips", ["join", stacked, page, joined, "vertical"]);
      stacked = joined;
    });
    const out = path.join(dir, name);
    execFileSync("vips", ["copy", stacked, `${out}[page-height=${height}]`]);
    return readFileSync(out);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const red = [200, 30, 30], green = [30, 160, 60], blue = [40, 60, 200];
const doc = (id, filename, ext, bytes) => ({
  id, filename, category: "receipt", summary: "A paper as " + ext, full_text: "text",
  processed_at: "2025-03-04T10:00:00Z", is_expense: false, date: "2025-03-04", ext, bytes,
});

describe("the formats of phones and scanners", { timeout: 120000 }, () => {
  test("a HEIC photo and a TIFF are shown as JPEG renditions, the TIFF's pages below, and downloaded as stored", async () => {
    const heic = picture("photo.heic", 90, 60, [red]);
    const tiff = picture("scan.tif", 40, 50, [red, green, blue]);
    const docs = [doc("f00000000001", "IMG_0042.HEIC", ".heic", heic), doc("f00000000002", "scan.tif", ".tif", tiff)];
    await withPage({ docs }, {}, async (page, service) => {
      // What an image shows: its size and the colour at its middle.
      const seen = (selector) => page.$eval(selector, (img) => {
        const canvas = document.createElement("canvas");
        canvas.width = img.naturalWidth;
        canvas.height = img.naturalHeight;
        const context = canvas.getContext("2d");
        context.drawImage(img, 0, 0);
        const [r, g, b] = context.getImageData(img.naturalWidth >> 1, img.naturalHeight >> 1, 1, 1).data;
        return { alt: img.alt, width: img.naturalWidth, height: img.naturalHeight, colour: [r, g, b] };
      });
      const near = (colour, want) => colour.every((v, i) => Math.abs(v - want[i]) < 40);
      const loaded = (selector, alt) => page.waitForFunction(([selector, alt]) => {
        const img = document.querySelector(selector);
        return img && img.alt === alt && img.complete && img.naturalWidth > 0;
      }, [selector, alt], { timeout });
      const stored = "#doc-viewer > img";

      // The first page's picture is answered only after the second's, as a
      // slow answer may be: it must not cover the page asked for last.
      let secondAnswered;
      const afterSecond = new Promise((resolve) => { secondAnswered = resolve; });
      await page.route(/\/page\/f00000000002\/2$/, async (route) => {
        await route.fulfill({ response: await route.fetch() });
        secondAnswered();
      });
      await page.route(/\/page\/f00000000002\/1$/, async (route) => {
        await afterSecond;
        await route.continue();
      });
      page.on("request", (r) => console.error("REQ", r.url()));
      page.on("response", async (r) => { if (r.url().includes("/page/")) console.error("RESP", r.status(), r.url(), r.headers()["content-type"], (await r.body()).length, (await r.body()).subarray(0, 16).toString("hex")); });
      const firstAnswered = page.waitForResponse(/\/page\/f00000000002\/1$/, { timeout });

      // The scan: its first page as the stored file, its pages below.
      await openDoc(page, "f00000000002");
      await loaded(stored, "Stored file scan.tif");
      const first = await seen(stored);
      assert.deepEqual([first.width, first.height], [40, 50]);
      assert.ok(near(first.colour, red), JSON.stringify(first));
      await page.getByRole("button", { name: "Next page" }).click();
      // The picture is named at once, and shows the page once it has come.
      await loaded("#doc-pages img.page-picture", "Page 2 of scan.tif");
      const deadline = Date.now() + timeout;
      let second = await seen("#doc-pages img.page-picture");
      while (!near(second.colour, green) && Date.now() < deadline) {
        await page.waitForTimeout(50);
        second = await seen("#doc-pages img.page-picture");
      }
      assert.ok(near(second.colour, green), JSON.stringify(second));
      // Once the first page's late answer is in, the second page still shows.
      await firstAnswered;
      await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 200)));
      second = await seen("#doc-pages img.page-picture");
      assert.ok(near(second.colour, green), JSON.stringify(second));
      const download = page.locator("#doc-viewer a[download]");
      assert.equal(await download.getAttribute("download"), "scan.tif");
      // The download is the stored file itself, as /file/<id> serves it.
      assert.match(await download.getAttribute("href"), /^blob:/);
      const original = await fetch(service.url + "/file/f00000000002");
      assert.equal(original.headers.get("content-type"), "image/tiff");
      assert.deepEqual(Buffer.from(await original.arrayBuffer()), tiff);
      await page.keyboard.press("Escape");
      await page.locator("#doc-dialog[open]").waitFor({ state: "detached", timeout });

      // The photo: one page, without pages below.
      await openDoc(page, "f00000000001");
      await loaded(stored, "Stored file IMG_0042.HEIC");
      const photo = await seen(stored);
      assert.deepEqual([photo.width, photo.height], [90, 60]);
      assert.ok(near(photo.colour, red), JSON.stringify(photo));
      assert.equal(await page.locator("#doc-pages").isHidden(), true);
    });
  });
});
