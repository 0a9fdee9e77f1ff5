// What the check of the stored copies found, as the page tells it, in a real
// headless Chromium against the real service: the damaged documents, each
// linked to itself, and the files that no document names. The service's
// /status answer is taken and given the findings a pass would have made.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { timeout, waitForCount, withPage } from "./fixtures.mjs";

describe("damage", { timeout: 120000 }, () => {
  test("the documents the check of the copies found damaged are named, each linked", async () => {
    await withPage({}, {}, async (page, service) => {
      await waitForCount(page, "4 documents");
      assert.equal(await page.locator("#archive-damage").isHidden(), true);

      const store = service.home + "/documents/store/";
      const found = "2027-01-04T18:00:00Z";
      let done = false;
      await page.route("**/status", async (route) => {
        if (done) return route.continue().catch(() => {});
        const response = await route.fetch();
        const status = await response.json();
        assert.deepEqual(status.scrub.damaged, []);
        status.scrub.damaged = [
          { id: "a00000000001", problem: "mismatch", path: store + "a00000000001.pdf", found },
          { id: "a00000000001", problem: "missing_record", path: "…/a00000000001.md", found },
          { id: "c00000000003", problem: "missing_copy", path: store + "c00000000003.pdf", found },
          { id: "0123456789ab", problem: "unnamed_copy", path: store + "0123456789ab.png", found },
        ];
        await route.fulfill({ response, json: status });
      });
      await page.reload();
      const line = page.locator("#archive-damage");
      await line.waitFor({ state: "visible", timeout });
      assert.equal(await line.textContent(),
        "2 documents damaged: a00000000001, c00000000003. 1 file that no document names: " +
        store + "0123456789ab.png.");
      const links = await line.locator("a").evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute("href")]));
      assert.deepEqual(links, [["a00000000001", "?doc=a00000000001"], ["c00000000003", "?doc=c00000000003"]]);

      await line.locator("a", { hasText: "c00000000003" }).click();
      await page.locator("#doc-dialog[open]").waitFor({ timeout });
      assert.match(page.url(), /\?doc=c00000000003$/);
      done = true;
      await page.unrouteAll({ behavior: "ignoreErrors" });
    });
  });
});
