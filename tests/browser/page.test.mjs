// The page in a real headless Chromium, against the real service
// (tessaly_test_service) with a loopback stand-in answering the analysis.
//
//   TESSALY_TEST_SERVICE=build/tessaly_test_service TESSALY_SCREENSHOT_DIR=build \
//     node --test --test-concurrency=1 tests/browser/*.test.mjs
//
// Every test fails on a console error of the page that it does not expect.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  archive, downloadedLedger, listIds, newestFirst, openDoc, pdfWith, pngOf, screenshotDir, startService, timeout,
  waitForCount, withPage,
} from "./fixtures.mjs";

const payload = "<img src=x onerror=\"window.__xss=1\">";
const hostile = {
  id: "e00000000005", filename: `${payload}.pdf`, category: `<b>${payload}</b>`, summary: `<script>window.__xss=2</script>${payload}`,
  full_text: `</pre>${payload}<svg onload="window.__xss=3">`, processed_at: "2025-03-07T10:00:00Z", is_expense: true,
  amount: `<i>${payload}</i>`, vendor: `<a href="javascript:window.__xss=4">${payload}</a>`, date: `<u>${payload}</u>`,
  ext: ".pdf", bytes: pdfWith("hostile"),
};

// ---- The tests. ------------------------------------------------------------

describe("the page", { timeout: 120000 }, () => {
  test("is served at / with a policy that allows nothing from elsewhere, its scripts below /app/", async () => {
    const service = await startService();
    try {
      const answer = await fetch(service.url + "/");
      assert.equal(answer.headers.get("content-type"), "text/html; charset=utf-8");
      assert.equal(answer.headers.get("access-control-allow-origin"), "*");
      const policy = answer.headers.get("content-security-policy");
      assert.match(policy, /^default-src 'none'; script-src 'self'; style-src 'sha256-[^']+';/);
      assert.doesNotMatch(policy, /https?:|\*|unsafe/);
      assert.equal((await fetch(service.url + "/x")).status, 404);
      // Every module the page names is served as a script, and so is every
      // module those import.
      const html = await answer.text();
      const named = new Set([...html.matchAll(/(?:src|href)="(\/app\/[\w.]+)"/g)].map((m) => m[1]));
      assert.ok(named.has("/app/main.js"), [...named].join(" "));
      for (const script of named) {
        const served = await fetch(service.url + script);
        assert.equal(served.status, 200, script);
        assert.equal(served.headers.get("content-type"), "text/javascript; charset=utf-8", script);
        for (const [, imported] of (await served.text()).matchAll(/^import .*"\.\/([\w.]+)";$/gm)) {
          assert.ok(named.has("/app/" + imported), `${script} imports ${imported}, which the page preloads`);
        }
      }
      assert.equal((await fetch(service.url + "/app/nothing.js")).status, 404);
    } finally {
      await service.stop();
    }
  });

  test("lists every document by its date, newest first, with its fields, count and filters", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      assert.deepEqual(await listIds(page), newestFirst);
      const diner = page.locator('#list button.doc[data-id="a00000000001"]');
      assert.equal(await diner.locator(".category").textContent(), "receipt");
      assert.equal(await diner.locator(".date").textContent(), "2025-03-04");
      assert.equal(await diner.locator(".vendor").textContent(), "Joe's Diner");
      assert.equal(await diner.locator(".amount").textContent(), "$12.50");
      assert.equal(await diner.locator(".summary").textContent(), "Lunch at Joe's Diner, two dishes and coffee.");
      const letter = page.locator('#list button.doc[data-id="d00000000004"]');
      assert.equal(await letter.locator(".date").textContent(), "no date", "never the processing date");
      await page.screenshot({ path: path.join(screenshotDir, "page.png"), fullPage: true });

      await page.selectOption("#category", "invoice");
      await waitForCount(page, "1 of 4 documents");
      assert.deepEqual(await listIds(page), ["c00000000003"]);
      await page.selectOption("#category", "");
      await page.check("#expenses-only");
      await waitForCount(page, "2 of 4 documents");
      assert.deepEqual(await listIds(page), ["a00000000001", "c00000000003"]);
      assert.equal(await page.locator("#totals").textContent(), "2 expenses, 48.20 EUR + 12.50 USD");
      // The menu offers the categories of the matches.
      assert.deepEqual(await page.$$eval("#category option", (o) => o.map((x) => x.value)), ["", "invoice", "receipt"]);
      await page.uncheck("#expenses-only");
      await waitForCount(page, "4 documents");
      await page.selectOption("#category", "letter");
      await waitForCount(page, "1 of 4 documents");
      await page.check("#expenses-only");
      await page.locator("#list .empty").filter({ hasText: "No documents match these filters." }).waitFor({ timeout });
    });
  });

  test("downloads the expense ledger, or says that there is none yet", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      const download = page.waitForEvent("download", { timeout });
      await page.click("#ledger");
      const saved = await download;
      assert.equal(saved.suggestedFilename(), "expenses.csv");
      const onDisk = readFileSync(path.join(service.home, "documents", "exports", "expenses.csv"), "utf8");
      assert.match(onDisk, /^id,date,vendor,amount,category,summary,pdf_path\n.*Joe's Diner/s);
      assert.equal(readFileSync(await saved.path(), "utf8"), onDisk);
    });
    const withoutExpenses = archive.filter((doc) => !doc.is_expense);
    await withPage({ docs: withoutExpenses },
      { expected: [/Failed to load resource: the server responded with a status of 404/] }, async (page) => {
        await waitForCount(page, "2 documents");
        await page.click("#ledger");
        await page.locator("#toast").filter({ hasText: "No expenses yet" }).waitFor({ timeout });
        assert.ok(await page.locator("#notice").isHidden(), "no alert");
      });
  });

  test("searches as one types, shows the matched text, and says when nothing matches", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      const searches = [];
      page.on("request", (req) => { if (new URL(req.url()).pathname === "/find") searches.push(req.url()); });
      // The page's clock stands still while the word is typed, however
      // slowly the keys come; the search goes once it has paused 120 ms.
      await page.clock.install();
      await page.clock.pauseAt(Date.now() + 1000);
      await page.locator("#search").pressSequentially("kwh", { delay: 30 });
      await page.clock.runFor(119);
      await page.evaluate(() => 0);  // what the page sent by now has been seen
      assert.ok(!searches.some((url) => url.includes("q=")), "no search before the pause: " + searches.join(" "));
      await page.clock.runFor(1);
      await page.clock.resume();
      await page.waitForFunction(() => document.querySelectorAll("#list button.doc").length === 1, null, { timeout });
      assert.deepEqual(await listIds(page), ["c00000000003"]);
      assert.equal(await page.locator("#list mark").textContent(), "kWh");
      assert.match(await page.locator("#list .match").textContent(), /212 kWh/);
      // One request for the word, and not the archive's whole count beside it,
      // which is known already (the inbox panel may look at it as the page
      // starts).
      const typed = searches.slice(searches.findIndex((url) => url.includes("q=")));
      assert.equal(typed.length, 1, "typing is debounced into one search: " + searches.join(" "));
      assert.match(typed[0], /\/find\?q=kwh&limit=50&offset=0$/);

      await page.fill("#search", "street");
      await page.waitForFunction(() => document.querySelectorAll("#list button.doc").length === 1
        && document.querySelector("#list button.doc").dataset.id === "b00000000002", null, { timeout });

      await page.fill("#search", "zebra crossing");
      await page.locator("#list .empty").filter({ hasText: "No documents match “zebra crossing”." }).waitFor({ timeout });

      await page.fill("#search", "");
      await page.waitForFunction(() => document.querySelectorAll("#list button.doc").length === 4, null, { timeout });
    });
  });

  test("sends one search at a time while one types: a newer one calls off the older", async () => {
    await withPage({}, {}, async (page) => {
      // A probe in the page counts its searches for typed words under way
      // (not the inbox panel's look at the archive's size): one is over when
      // answered, failed or called off (its signal's abort, which comes at
      // once).
      await page.addInitScript(() => {
        const probe = { sent: [], underWay: 0, most: 0, calledOff: [] };
        window.__finds = probe;
        const original = window.fetch;
        window.fetch = (input, options = {}) => {
          const url = new URL(String(input), location.href);
          if (url.pathname !== "/find" || !url.searchParams.has("q")) return original(input, options);
          const q = url.searchParams.get("q");
          probe.sent.push(q);
          probe.most = Math.max(probe.most, ++probe.underWay);
          let over = false;
          const end = () => { if (!over) { over = true; probe.underWay--; } };
          options.signal?.addEventListener("abort", () => { probe.calledOff.push(q); end(); });
          return original(input, options).finally(end);
        };
      });
      await page.reload();
      await waitForCount(page, "4 documents");
      // Searches are held until let go, as by a slow service.
      const held = [];
      await page.route((url) => url.pathname === "/find", (route) => { held.push(route); });
      const asked = (q) => page.waitForRequest((req) => new URL(req.url()).searchParams.get("q") === q, { timeout });
      const city = asked("city");
      await page.locator("#search").pressSequentially("city", { delay: 20 });
      await city;
      const cityPower = asked("city power");
      await page.locator("#search").pressSequentially(" power", { delay: 20 });
      await cityPower;
      await page.unroute((url) => url.pathname === "/find");
      for (const route of held) await route.continue().catch(() => { /* called off meanwhile */ });
      await waitForCount(page, "1 of 4 documents");
      assert.deepEqual(await listIds(page), ["c00000000003"]);
      const probe = await page.evaluate(() => window.__finds);
      assert.deepEqual(probe.sent, ["city", "city power"], "one search per pause");
      assert.deepEqual(probe.calledOff, ["city"]);
      assert.equal(probe.most, 1, "never more than one search under way");
    });
  });

  test("opens a document with every field, its transcription and its stored PDF or image", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      const pdfAnswer = page.waitForResponse((r) => r.url().endsWith("/file/a00000000001"));
      // With the keyboard alone: focus the card, press Enter.
      await page.locator('#list button.doc[data-id="a00000000001"]').focus();
      await page.keyboard.press("Enter");
      const dialog = page.locator("#doc-dialog");
      await dialog.waitFor({ state: "visible", timeout });
      assert.equal((await pdfAnswer).headers()["content-type"], "application/pdf");
      assert.equal(await page.locator("#doc-title").textContent(), "diner.pdf");
      assert.equal(await page.locator("#doc-text").textContent(), archive[0].full_text);
      const fields = await page.$$eval("#doc-fields dt, #doc-fields dd", (nodes) => nodes.map((n) => n.textContent));
      for (const value of ["receipt", "2025-03-04", "Joe's Diner", "$12.50", "yes", "a00000000001", archive[0].summary]) {
        assert.ok(fields.includes(value), `field ${value} in ${fields.join(" | ")}`);
      }
      const frame = page.locator("#doc-viewer iframe");
      await frame.waitFor({ timeout });
      assert.match(await frame.getAttribute("src"), /^blob:/);
      const link = page.locator("#doc-viewer a");
      assert.equal(await link.getAttribute("download"), "diner.pdf");
      assert.match(await link.getAttribute("href"), /^blob:/);
      const pdfHeaders = (await pdfAnswer).headers();
      assert.equal(pdfHeaders["content-length"], String(archive[0].bytes.length));
      assert.equal(pdfHeaders["content-disposition"], 'inline; filename="diner.pdf"');
      await page.screenshot({ path: path.join(screenshotDir, "page-document.png") });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "hidden", timeout });

      await page.locator('#list button.doc[data-id="b00000000002"]').click();
      const image = page.locator("#doc-viewer img");
      await image.waitFor({ timeout });
      await page.waitForFunction(() => document.querySelector("#doc-viewer img").naturalWidth === 40, null, { timeout });
      assert.equal(await page.locator("#doc-viewer a").getAttribute("download"), "lease.png");
      await page.locator("#doc-close").click();
      await dialog.waitFor({ state: "hidden", timeout });
    });
  });

  test("uploads several files with a progress bar each, shows the outcome and refreshes the list", async () => {
    await withPage({ delayMs: 600 }, {
      // The refused file's answer is an error status, which Chromium reports.
      expected: [/Failed to load resource: the server responded with a status of (400|415|422|500)/],
    }, async (page, service) => {
      await waitForCount(page, "4 documents");
      await page.setInputFiles("#picker", [
        { name: "first scan.pdf", mimeType: "application/pdf", buffer: pdfWith("first upload") },
        { name: "second.png", mimeType: "image/png", buffer: pngOf(30, 30, [200, 80, 60]) },
        { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("plain text") },
      ]);
      const rows = page.locator("#uploads li.file");
      await rows.first().waitFor({ timeout });
      assert.equal(await rows.count(), 3);
      // While the service analyses the first file, its bar shows it all sent.
      const first = rows.filter({ hasText: "first scan.pdf" });
      await first.locator(".outcome").filter({ hasText: "analysing…" }).waitFor({ timeout });
      await page.waitForFunction(() => {
        const bar = document.querySelector("#uploads li.file progress");
        return bar && bar.value > 0 && bar.value === bar.max;
      }, null, { timeout });
      assert.equal(await rows.filter({ hasText: "second.png" }).locator(".outcome").textContent(), "waiting");

      for (const name of ["first scan.pdf", "second.png"]) {
        await rows.filter({ hasText: name }).locator(".outcome").filter({ hasText: /^archived/ }).waitFor({ timeout });
        assert.equal(await rows.filter({ hasText: name }).locator("progress").count(), 1);
      }
      const refused = rows.filter({ hasText: "notes.txt" }).locator(".outcome");
      await refused.filter({ hasText: "unsupported file type: .txt" }).waitFor({ timeout });
      assert.match(await refused.getAttribute("class"), /bad/);
      assert.equal(await rows.filter({ hasText: "notes.txt" }).locator("progress").getAttribute("class"), "bad");
      await waitForCount(page, "6 documents");
      assert.equal(await page.locator("#list .summary").filter({ hasText: /^Uploaded scan of \d+ bytes$/ }).count(), 2);

      // Dropped on the drop zone rather than picked.
      const dropped = await page.evaluateHandle(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(["%PDF-1.4 dropped"], "dropped.pdf", { type: "application/pdf" }));
        return transfer;
      });
      await page.dispatchEvent("#drop", "drop", { dataTransfer: dropped });
      await rows.filter({ hasText: "dropped.pdf" }).locator(".outcome").filter({ hasText: /^archived/ }).waitFor({ timeout });
      await waitForCount(page, "7 documents");
      await page.screenshot({ path: path.join(screenshotDir, "page-uploads.png") });
    });
  });

  test("shows every field and file name of a hostile document as text", async () => {
    await withPage({ docs: [hostile, archive[0]] }, {
      expected: [/Failed to load resource: the server responded with a status of (400|415|422|500)/],
    }, async (page, service) => {
      await waitForCount(page, "2 documents");
      const card = page.locator(`#list button.doc[data-id="${hostile.id}"]`);
      assert.equal(await card.locator(".category").textContent(), hostile.category);
      assert.equal(await card.locator(".vendor").textContent(), hostile.vendor);
      assert.equal(await card.locator(".amount").textContent(), hostile.amount);
      assert.equal(await card.locator(".date").textContent(), hostile.date, "a date that cannot be read, as written");
      assert.equal(await card.locator(".summary").textContent(), hostile.summary);
      assert.deepEqual(await page.$$eval("#category option", (o) => o.map((x) => x.textContent)),
        ["All categories", hostile.category, "receipt"]);

      await page.fill("#search", "onerror");
      await page.locator("#list mark").first().waitFor({ timeout });
      assert.equal(await page.locator("#list mark").first().textContent(), "onerror");

      await card.click();
      await page.locator("#doc-viewer iframe").waitFor({ timeout });
      assert.equal(await page.locator("#doc-title").textContent(), hostile.filename);
      assert.equal(await page.locator("#doc-text").textContent(), hostile.full_text);
      const fields = await page.$$eval("#doc-fields dd", (nodes) => nodes.map((n) => n.textContent));
      for (const key of ["category", "date", "vendor", "amount", "summary", "filename"]) {
        assert.ok(fields.includes(hostile[key]), `${key} shown as text`);
      }
      assert.equal(await page.locator("#doc-viewer a").getAttribute("download"), hostile.filename);
      await page.keyboard.press("Escape");

      await page.setInputFiles("#picker", [{ name: `${payload}.txt`, mimeType: "text/plain", buffer: Buffer.from("x") }]);
      const row = page.locator("#uploads li.file");
      await row.locator(".outcome").filter({ hasText: "unsupported file type" }).waitFor({ timeout });
      assert.equal(await row.locator(".name").textContent(), `${payload}.txt`);

      assert.equal(await page.evaluate(() => window.__xss), undefined);
      // The rows' own thumbnails are the only images, shown from blob: URLs.
      assert.equal(await page.locator("#list img:not(.thumb), #list script, #list svg, #list b, #list a, #doc-fields img, #uploads img").count(), 0);
      assert.deepEqual(await page.$$eval("#list img.thumb", (imgs) => imgs.filter((img) => img.src && !img.src.startsWith("blob:")).length), 0);
    });
  });

  test("asks for the token, keeps it, sends it on every call, and asks again after a 401", async () => {
    const token = "correct horse battery staple";
    await withPage({ token }, {
      expected: [/Failed to load resource: the server responded with a status of 401/],
    }, async (page, service) => {
      const urls = [];
      const unauthorised = [];
      const streams = [];
      page.on("request", (req) => {
        const url = new URL(req.url());
        // The event stream cannot send header fields: it alone carries the
        // token in its query.
        if (url.pathname === "/events") {
          streams.push(url.searchParams.get("token"));
          return;
        }
        urls.push(req.url());
        // The page and its scripts need no token.
        const pageItself = url.pathname === "/" || url.pathname.startsWith("/app/");
        if (!pageItself && !req.url().startsWith("blob:") && req.headers()["authorization"] !== "Bearer " + token) {
          unauthorised.push(url.pathname);
        }
      });
      const dialog = page.locator("#token-dialog");
      await dialog.waitFor({ state: "visible", timeout });
      assert.equal(await page.locator("#token-reason").textContent(), "This Tessaly service asks for its access token.");
      await page.fill("#token-input", "wrong");
      await page.keyboard.press("Enter");
      await page.locator("#token-reason").filter({ hasText: "That token was not accepted." }).waitFor({ timeout });
      await dialog.waitFor({ state: "visible", timeout });
      await page.fill("#token-input", token);
      await page.keyboard.press("Enter");
      await waitForCount(page, "4 documents");
      assert.equal(await dialog.isVisible(), false);
      unauthorised.length = 0;
      streams.length = 0;

      // Kept: a new visit asks nothing, and files are fetched with it too.
      await page.reload();
      await waitForCount(page, "4 documents");
      assert.equal(await dialog.isVisible(), false);
      await page.locator('#list button.doc[data-id="b00000000002"]').click();
      await page.waitForFunction(() => document.querySelector("#doc-viewer img")?.naturalWidth === 40, null, { timeout });
      await page.keyboard.press("Escape");
      await page.fill("#search", "lease");
      await page.waitForFunction(() => document.querySelectorAll("#list button.doc").length === 1, null, { timeout });
      assert.deepEqual(unauthorised.filter((p) => p !== "/favicon.ico"), []);
      assert.ok(urls.every((u) => !u.includes(encodeURIComponent(token)) && !u.includes("horse")), urls.join(" "));
      assert.ok(streams.length > 0 && streams.every((t) => t === token), streams.join(" "));

      // A token the service no longer takes: asked again.
      await page.evaluate(() => localStorage.setItem("tessaly-token", "stale"));
      await page.reload();
      await page.locator("#token-reason").filter({ hasText: "That token was not accepted." }).waitFor({ timeout });
      await page.fill("#token-input", token);
      await page.keyboard.press("Enter");
      await waitForCount(page, "4 documents");
      assert.equal(await page.evaluate(() => localStorage.getItem("tessaly-token")), token);
      assert.ok(!service.log().includes("horse"), "the token is not logged");
    });
  });

  test("fits a phone-sized screen", async () => {
    await withPage({}, { viewport: { width: 390, height: 844 } }, async (page, service) => {
      await waitForCount(page, "4 documents");
      const overflow = () => page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.equal(await overflow(), 0);
      const box = await page.locator("#search").boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390, "the search box is on screen");
      const card = await page.locator("#list button.doc").first().boundingBox();
      assert.ok(card.x >= 0 && card.x + card.width <= 390, "a card fits the width");
      await page.screenshot({ path: path.join(screenshotDir, "page-phone.png"), fullPage: true });
      await page.locator('#list button.doc[data-id="a00000000001"]').click();
      await page.locator("#doc-viewer iframe").waitFor({ timeout });
      await page.screenshot({ path: path.join(screenshotDir, "page-phone-document.png") });
      const dialog = await page.locator("#doc-dialog").boundingBox();
      assert.ok(dialog.x >= 0 && dialog.x + dialog.width <= 390, "the document fits the width");
      assert.equal(await overflow(), 0);
    });
  });

  test("warns when anyone on the network can read the archive", async () => {
    const notice = (page) => page.locator("#exposed");
    await withPage({ everyInterface: true }, {}, async (page) => {
      await waitForCount(page, "4 documents");
      assert.ok(await notice(page).isVisible());
      assert.match(await notice(page).textContent(), /Anyone on your network can read and change this archive/);
      assert.match(await notice(page).textContent(), /TESSALY_TOKEN/);
      await page.screenshot({ path: path.join(screenshotDir, "page-open-to-network.png") });
    });
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      assert.ok(await notice(page).isHidden());
    });
    await withPage({ everyInterface: true, token: "t0ken" },
      { expected: [/status of 401 \(Unauthorized\)/] }, async (page) => {
      await page.locator("#token-dialog").waitFor({ timeout });
      assert.ok(await notice(page).isHidden());
    });
  });

  test("says so when the service cannot be reached", async () => {
    await withPage({}, { expected: [/net::ERR_CONNECTION_REFUSED/] }, async (page, service) => {
      await waitForCount(page, "4 documents");
      // The rows' thumbnails in first, so that none is cut off on its way.
      await page.waitForFunction(() => [...document.querySelectorAll("#list img.thumb")]
        .every((img) => img.src.startsWith("blob:") && img.complete), null, { timeout });
      await service.stop();
      await page.fill("#search", "diner");
      const notice = page.locator("#notice");
      await notice.filter({ hasText: "Cannot reach the Tessaly service" }).waitFor({ timeout });
      assert.equal(await notice.getAttribute("role"), "alert");
    });
  });
});

// ---- Keeping the archive right. ----------------------------------------------

const unparsed = {
  id: "f00000000006", filename: "blurry.jpg", category: "other", summary: "Failed to parse document",
  full_text: "not JSON at all", processed_at: "2025-03-08T10:00:00Z", is_expense: false, ext: ".jpg",
  bytes: Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 0x4a, 0x46, 0x49, 0x46, 0, 0xff, 0xd9]),
};

describe("keeping the archive right", { timeout: 120000 }, () => {
  test("edits a document's fields and the list, the dialog and the ledger follow", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      await openDoc(page, "a00000000001");
      await page.click("#doc-edit-open");
      const form = page.locator("#doc-edit");
      assert.equal(await form.locator('[name="vendor"]').inputValue(), "Joe's Diner");
      await form.locator('[name="vendor"]').fill("Joe's Grill");
      await form.locator('[name="amount"]').fill("$14.00");
      await form.locator('[name="category"]').fill("meal");
      await form.locator('button[type="submit"]').click();
      await page.locator("#doc-status").filter({ hasText: "Saved." }).waitFor({ timeout });
      assert.ok(await form.isHidden());
      assert.match(await page.locator("#doc-fields").textContent(), /Joe's Grill.*\$14\.00/s);
      assert.match(await page.locator("#doc-fields").textContent(), /records\/meal\/a00000000001\.md/);
      await page.click("#doc-close");
      const card = page.locator('#list button.doc[data-id="a00000000001"]');
      assert.equal(await card.locator(".vendor").textContent(), "Joe's Grill");
      assert.equal(await card.locator(".category").textContent(), "meal");
      const ledger = await downloadedLedger(page);
      assert.equal(ledger.get("a00000000001").vendor, "Joe's Grill");
      assert.equal(ledger.get("a00000000001").amount, "$14.00");
      assert.equal(ledger.get("a00000000001").category, "meal");
      assert.equal(ledger.get("c00000000003").amount, "48.20 EUR", "other rows stay");
      const root = path.join(service.home, "documents");
      assert.match(readFileSync(path.join(root, "records", "meal", "a00000000001.md"), "utf8"), /\*\*Category:\*\* meal/);
      assert.throws(() => readFileSync(path.join(root, "records", "receipt", "a00000000001.md")));
    });
  });

  test("marks a document whose analysis failed and analyses it again", async () => {
    await withPage({ docs: [...archive, unparsed] }, {}, async (page) => {
      await waitForCount(page, "5 documents");
      const card = page.locator('#list li[data-id="f00000000006"]');
      assert.equal(await card.locator(".flag").textContent(), "analysis failed");
      assert.equal(await card.locator(".flag").getAttribute("href"), "/?analysis=failed");
      assert.equal(await page.locator("#list .flag").count(), 1);
      await openDoc(page, "f00000000006");
      const status = page.locator("#doc-status");
      assert.match(await status.textContent(), /could not be read/);
      await status.locator("button").filter({ hasText: "Analyse again" }).click();
      await status.filter({ hasText: "Analysed again." }).waitFor({ timeout });
      assert.match(await page.locator("#doc-fields").textContent(), /Uploaded scan of 13 bytes/);
      await page.click("#doc-close");
      // The list takes the new fields from the service's news, a moment later.
      await page.waitForFunction(() => document.querySelectorAll("#list .flag").length === 0, null, { timeout });
      await card.locator(".category").filter({ hasText: "upload" }).waitFor({ timeout });
      assert.ok(!(await downloadedLedger(page)).has("f00000000006"), "not an expense");
    });
  });

  test("offers to try again when the analysis fails", async () => {
    await withPage({ analysisStatus: 503 }, { expected: [/status of 5\d\d/] }, async (page) => {
      await waitForCount(page, "4 documents");
      await openDoc(page, "d00000000004");
      await page.click("#doc-analyze");
      const status = page.locator("#doc-status");
      await status.locator("button").filter({ hasText: "Try again" }).waitFor({ timeout });
      assert.match(await status.textContent(), /503/);
      assert.match(await page.locator("#doc-fields").textContent(), /Letter from the school/, "the document stays");
    });
  });

  test("deletes a document into the trash, undoes it, restores and deletes it for good", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      const root = path.join(service.home, "documents");
      await openDoc(page, "c00000000003");
      await page.click("#doc-delete");
      await page.locator("#toast").filter({ hasText: "“power.pdf” moved to Trash." }).waitFor({ timeout });
      await waitForCount(page, "3 documents");
      assert.ok(!(await listIds(page)).includes("c00000000003"));
      assert.ok(!(await downloadedLedger(page)).has("c00000000003"));
      assert.throws(() => readFileSync(path.join(root, "store", "c00000000003.pdf")));

      await page.locator("#toast button").filter({ hasText: "Undo" }).click();
      await waitForCount(page, "4 documents");
      assert.deepEqual(await listIds(page), newestFirst);
      assert.equal((await downloadedLedger(page)).get("c00000000003").amount, "48.20 EUR");
      assert.deepEqual(readFileSync(path.join(root, "store", "c00000000003.pdf")), archive[2].bytes);

      // Into the trash again, then out of it through the trash view.
      await openDoc(page, "c00000000003");
      await page.click("#doc-delete");
      await waitForCount(page, "3 documents");
      await page.click("#trash-open");
      const entry = page.locator('#trash-list li[data-id="c00000000003"]');
      await entry.waitFor({ timeout });
      assert.match(await entry.textContent(), /power\.pdf/);
      await entry.locator("button").filter({ hasText: "Restore" }).click();
      await page.locator("#trash-list .empty").filter({ hasText: "The trash is empty." }).waitFor({ timeout });
      await page.click("#trash-close");
      await waitForCount(page, "4 documents");
      assert.ok((await downloadedLedger(page)).has("c00000000003"));

      // And for good, which asks first, naming what goes.
      await openDoc(page, "a00000000001");
      await page.click("#doc-delete");
      await waitForCount(page, "3 documents");
      for (const id of ["b00000000002", "c00000000003"]) {
        assert.equal((await fetch(service.url + "/doc/" + id, { method: "DELETE" })).status, 200);
      }
      await page.click("#trash-open");
      const trashIds = () => page.$$eval("#trash-list li[data-id]", (items) => items.map((li) => li.dataset.id));
      await page.waitForFunction(() => document.querySelectorAll("#trash-list li[data-id]").length === 3, null, { timeout });
      assert.deepEqual(await trashIds(), ["c00000000003", "b00000000002", "a00000000001"], "the most recent first");
      const diner = page.locator('#trash-list li[data-id="a00000000001"]');
      assert.equal(await diner.locator(".kind").textContent(), "Document");
      assert.match(await diner.locator("small").textContent(), /receipt · Joe's Diner · 2025-03-04 · \$12\.50 · removed \S/);
      const ask = page.locator("#ask-dialog");
      const asked = async () => {
        await ask.waitFor({ state: "visible", timeout });
        return { title: await page.locator("#ask-title").textContent(),
                 names: await page.locator("#ask-names li").allTextContents() };
      };
      const purge = diner.locator("button").filter({ hasText: "Delete for good" });
      await purge.click();
      assert.deepEqual(await asked(), { title: "Delete “diner.pdf” for good?", names: ["diner.pdf (document)"] });
      assert.equal(await page.evaluate(() => document.activeElement.id), "ask-no", "the safe choice has the focus");
      await page.keyboard.press("Escape");
      await ask.waitFor({ state: "hidden", timeout });
      assert.equal((await (await fetch(service.url + "/trash")).json()).count, 3, "nothing went");
      await purge.click();
      await asked();
      await page.click("#ask-yes");
      await page.waitForFunction(() => document.querySelectorAll("#trash-list li[data-id]").length === 2, null, { timeout });
      assert.throws(() => readFileSync(path.join(root, "store", "a00000000001.pdf")));

      await page.click("#trash-empty");
      assert.deepEqual(await asked(), { title: "Delete the 2 items in the trash for good?",
                                        names: ["power.pdf (document)", "lease.png (document)"] });
      await page.screenshot({ path: path.join(screenshotDir, "page-trash-ask.png") });
      await page.click("#ask-no");
      await ask.waitFor({ state: "hidden", timeout });
      assert.deepEqual(await trashIds(), ["c00000000003", "b00000000002"]);
      await page.click("#trash-empty");
      await asked();
      await page.click("#ask-yes");
      await page.locator("#trash-list .empty").waitFor({ timeout });
      await page.screenshot({ path: path.join(screenshotDir, "page-trash.png") });
      await page.click("#trash-close");
      assert.equal((await (await fetch(service.url + "/trash")).json()).count, 0);
      assert.ok(!(await downloadedLedger(page)).has("a00000000001"));
    });
  });
});

// ---- Finding: the search in the URL, pages as one scrolls. ---------------------

describe("finding documents", { timeout: 120000 }, () => {
  test("keeps the search and the open document in the URL, for Back, Forward, reload and links", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      await page.fill("#search", "münchen diner");  // no match: both words are needed
      await page.locator("#list .empty").filter({ hasText: "No documents match" }).waitFor({ timeout });
      await page.fill("#search", "DINER joe");  // any order, any case
      await page.waitForFunction(() => location.search === "?q=DINER+joe", null, { timeout });
      await waitForCount(page, "1 of 4 documents");
      await page.selectOption("#sort", "amount");
      await page.waitForFunction(() => location.search === "?q=DINER+joe&sort=amount", null, { timeout });
      await openDoc(page, "a00000000001");
      await page.waitForFunction(() => location.search.endsWith("&doc=a00000000001"), null, { timeout });

      await page.goBack();  // the dialog closes
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      assert.equal(new URL(page.url()).search, "?q=DINER+joe&sort=amount");
      await page.goBack();  // the sort before
      await page.waitForFunction(() => document.querySelector("#sort").value === "date", null, { timeout });
      assert.equal(await page.inputValue("#search"), "DINER joe");
      await page.goForward();
      await page.waitForFunction(() => document.querySelector("#sort").value === "amount", null, { timeout });
      await page.goForward();  // the document again
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      assert.equal(await page.locator("#doc-title").textContent(), "diner.pdf");

      await page.reload();
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      assert.equal(await page.inputValue("#search"), "DINER joe");
      assert.equal(await page.inputValue("#sort"), "amount");
      await page.click("#doc-close");
      await page.waitForFunction(() => !location.search.includes("doc="), null, { timeout });
      await waitForCount(page, "1 of 4 documents");

      // A shared link with filters and a document.
      await page.goto(service.url + "/?expense=true&from=2025-03-01&doc=c00000000003");
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      assert.equal(await page.locator("#doc-title").textContent(), "power.pdf");
      await page.click("#doc-close");
      await waitForCount(page, "1 of 4 documents");
      assert.deepEqual(await listIds(page), ["a00000000001"]);
      assert.ok(await page.isChecked("#expenses-only"));
      assert.equal(await page.inputValue("#from"), "2025-03-01");
      assert.equal(await page.locator("#totals").textContent(), "1 expense, 12.50 USD");
    });
  });

  test("loads further pages as the list scrolls, each document once", async () => {
    const many = Array.from({ length: 120 }, (_, i) => ({
      id: "9" + String(i).padStart(11, "0"), filename: `scan-${i}.pdf`, category: i % 2 ? "receipt" : "invoice",
      summary: `Paper number ${i}`, full_text: `Text of paper ${i}`, processed_at: "2025-01-01T00:00:00Z",
      is_expense: i % 3 === 0, amount: i % 3 === 0 ? `${i}.00 EUR` : "", vendor: `Vendor ${i}`,
      date: `2024-${String(1 + (i % 12)).padStart(2, "0")}-${String(1 + (i % 28)).padStart(2, "0")}`,
      ext: ".pdf", bytes: pdfWith(`paper ${i}`),
    }));
    await withPage({ docs: many }, {}, async (page) => {
      await waitForCount(page, "120 documents");
      assert.equal((await listIds(page)).length, 50);
      assert.equal(await page.locator("#totals").textContent(), "40 expenses, 2,340.00 EUR");
      for (const shown of [100, 120]) {
        await page.locator("#more").scrollIntoViewIfNeeded();
        await page.waitForFunction((n) => document.querySelectorAll("#list button.doc").length === n, shown, { timeout });
      }
      const ids = await listIds(page);
      assert.equal(new Set(ids).size, 120, "no document twice");
      assert.ok(await page.locator("#more").isHidden());
      const dates = await page.$$eval("#list .date", (nodes) => nodes.map((n) => n.textContent));
      assert.deepEqual(dates, [...dates].sort().reverse(), "newest date first across pages");
    });
  });
});

// ---- Showing what the service is doing. -----------------------------------------

describe("the page at work", { timeout: 180000 }, () => {
  test("keeps the documents in view on a phone after many uploads", async () => {
    await withPage({}, { viewport: { width: 390, height: 844 } }, async (page) => {
      await waitForCount(page, "4 documents");
      const files = Array.from({ length: 24 }, (_, i) => ({
        name: `scan ${i}.pdf`, mimeType: "application/pdf", buffer: pdfWith(`phone upload ${i}`) }));
      await page.setInputFiles("#picker", files);
      await page.locator("#uploads-summary").filter({ hasText: /^24 files: 24 archived$/ }).waitFor({ timeout: 60000 });
      await waitForCount(page, "28 documents");
      const first = await page.locator("#list button.doc").first().boundingBox();
      assert.ok(first.y + first.height <= 844, `the first document is on the first screen (at ${first.y})`);
      assert.ok(await page.locator("#uploads").isHidden(), "the uploads are folded into their summary");
      await page.click("#uploads-summary");
      assert.ok(await page.locator("#uploads").isVisible());
      await page.screenshot({ path: path.join(screenshotDir, "page-phone-uploads.png") });
    });
  });

  test("can be used from the keyboard: skip link, files first, Escape and the backdrop close the dialog", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.textContent), "Skip to the documents");
      // "Choose files" comes before the documents.
      const order = await page.evaluate(() => {
        const picker = document.querySelector("#picker");
        const firstDoc = document.querySelector("#list button.doc");
        return picker.compareDocumentPosition(firstDoc) & Node.DOCUMENT_POSITION_FOLLOWING;
      });
      assert.ok(order, "the file picker precedes the list");
      await page.keyboard.press("Enter");
      await page.keyboard.press("Tab");
      assert.equal(await page.evaluate(() => document.activeElement.dataset.id), "a00000000001");

      await page.keyboard.press("Enter");
      const frame = page.locator("#doc-viewer iframe");
      await frame.waitFor({ timeout });
      await frame.click();  // focus into the PDF viewer
      // Focus does not stay inside the viewer, which would keep Escape to itself.
      await page.waitForFunction(() => document.activeElement?.tagName !== "IFRAME", null, { timeout });
      await page.keyboard.press("Escape");
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });

      await page.locator('#list button.doc[data-id="b00000000002"]').click();
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      await page.mouse.click(3, 3);  // the backdrop
      await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
    });
  });

  test("tells a duplicate from a new document and links each upload to its document", async () => {
    await withPage({}, {}, async (page) => {
      await waitForCount(page, "4 documents");
      const scan = pdfWith("a fresh scan");
      await page.setInputFiles("#picker", [{ name: "fresh.pdf", mimeType: "application/pdf", buffer: scan }]);
      const rows = page.locator("#uploads li.file");
      const fresh = rows.filter({ hasText: "fresh.pdf" }).locator(".outcome");
      await fresh.filter({ hasText: /^archived/ }).waitFor({ timeout });
      // The same bytes under another name.
      await page.setInputFiles("#picker", [{ name: "again.pdf", mimeType: "application/pdf", buffer: scan }]);
      const again = rows.filter({ hasText: "again.pdf" }).locator(".outcome");
      await again.filter({ hasText: "already in the archive" }).waitFor({ timeout });
      await waitForCount(page, "5 documents");
      // Each drop is a batch with its own counts: the newest in the panel's
      // summary, the one before beside its lines.
      assert.equal(await page.locator("#uploads-summary").textContent(), "1 file: 1 already in the archive");
      assert.deepEqual(await page.locator("#uploads li.batch > .count").allTextContents(), ["1 file: 1 archived"]);

      for (const link of [again.locator("a"), fresh.locator("a")]) {
        await link.click();
        await page.locator("#doc-dialog[open]").waitFor({ timeout });
        assert.equal(await page.locator("#doc-title").textContent(), "fresh.pdf", "the one document");
        await page.click("#doc-close");
        await page.locator("#doc-dialog").waitFor({ state: "hidden", timeout });
      }
    });
  });

  test("shows the inbox: a failed file with its next try, a refused one, Retry, and Remove into the trash", async () => {
    await withPage({ analysisStatus: 503 }, { expected: [/status of (404|5\d\d)/] }, async (page, service) => {
      await waitForCount(page, "4 documents");
      const inbox = path.join(service.home, "documents", "inbox");
      writeFileSync(path.join(inbox, "notes.txt"), "plain text");
      writeFileSync(path.join(inbox, "busy.pdf"), pdfWith("the analysis is busy"));
      const failed = page.locator('#inbox-files li.failed[data-name="busy.pdf"]');
      await failed.waitFor({ timeout });
      assert.match(await failed.textContent(), /503/);
      assert.match(await failed.textContent(), /1 try; next try /);
      const refused = page.locator('#inbox-files li.refused[data-name="notes.txt"]');
      await refused.waitFor({ timeout });
      assert.match(await refused.textContent(), /unsupported file type: \.txt/);

      await failed.locator("button").filter({ hasText: "Retry" }).click();
      await page.waitForFunction(() => /2 tries/.test(document.querySelector('#inbox-files li[data-name="busy.pdf"]')?.textContent),
                                 null, { timeout });
      await page.screenshot({ path: path.join(screenshotDir, "page-inbox.png") });
      const inInbox = () => readdirSync(inbox).filter((name) => !name.startsWith(".")).sort();
      const toast = page.locator("#toast");
      await failed.locator("button").filter({ hasText: "Remove" }).click();
      await toast.filter({ hasText: "“busy.pdf” moved to Trash." }).waitFor({ timeout });
      await refused.locator("button").filter({ hasText: "Remove" }).click();
      await toast.filter({ hasText: "“notes.txt” moved to Trash." }).waitFor({ timeout });
      await page.locator("#inbox-status").waitFor({ state: "hidden", timeout });
      assert.deepEqual(inInbox(), []);
      // Undo puts it back, where it is taken again.
      await toast.locator("button").filter({ hasText: "Undo" }).click();
      await refused.waitFor({ timeout });
      assert.deepEqual(inInbox(), ["notes.txt"]);
      await refused.locator("button").filter({ hasText: "Remove" }).click();
      await page.locator("#inbox-status").waitFor({ state: "hidden", timeout });

      // In the trash beside the documents, restored under a free name when
      // its own is taken, and deleted for good after a question.
      writeFileSync(path.join(inbox, "notes.txt"), "another file of that name");
      await page.click("#trash-open");
      const entry = (name) => page.locator("#trash-list li[data-kind=inbox]").filter({ hasText: name });
      await entry("busy.pdf").waitFor({ timeout });
      assert.equal(await entry("notes.txt").locator(".kind").textContent(), "Inbox file");
      assert.match(await entry("notes.txt").locator("small").textContent(), /^10 bytes · removed \S/);
      await entry("notes.txt").locator("button").filter({ hasText: "Restore" }).click();
      await toast.filter({ hasText: "Restored “notes (1).txt” into the inbox." }).waitFor({ timeout });
      assert.deepEqual(inInbox(), ["notes (1).txt", "notes.txt"]);
      assert.equal(readFileSync(path.join(inbox, "notes (1).txt"), "utf8"), "plain text");
      await entry("busy.pdf").locator("button").filter({ hasText: "Delete for good" }).click();
      await page.locator("#ask-dialog").waitFor({ state: "visible", timeout });
      assert.deepEqual(await page.locator("#ask-names li").allTextContents(), ["busy.pdf (inbox file)"]);
      await page.click("#ask-yes");
      await page.locator("#trash-list .empty").waitFor({ timeout });
      assert.equal((await (await fetch(service.url + "/trash")).json()).count, 0);
    });
  });

  test("shows a file dropped into the inbox while the page is open", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      writeFileSync(path.join(service.home, "documents", "inbox", "dropped-live.pdf"), pdfWith("dropped while open"));
      await waitForCount(page, "5 documents");
      assert.equal(await page.locator("#list .summary").filter({ hasText: /^Uploaded scan of \d+ bytes$/ }).count(), 1);
    });
  });

  test("follows changes made elsewhere as the service tells of them", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      // Once the stream is open the inbox is not polled: only its news can
      // bring these changes.
      const stream = page.waitForResponse((r) => new URL(r.url()).pathname === "/events", { timeout });
      await page.reload();
      await stream;
      await waitForCount(page, "4 documents");
      const edited = await fetch(service.url + "/doc/c00000000003", {
        method: "PATCH", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ summary: "Changed in another tab" }) });
      assert.equal(edited.status, 200);
      await page.locator("#list .summary").filter({ hasText: "Changed in another tab" }).waitFor({ timeout });
      assert.equal((await fetch(service.url + "/doc/a00000000001", { method: "DELETE" })).status, 200);
      await waitForCount(page, "3 documents");
    });
  });
});

