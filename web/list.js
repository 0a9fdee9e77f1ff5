// The list of documents: /find, a page at a time, with the search in the
// URL; the search box, the filters and the matches.
import { $, el, emptySearch, foldOnPhones, searchKeys, searchParams, showToast, state, tagKey } from "./state.js";
import { api, errorText } from "./api.js";
import { analysisFailed, mayLeaveDocument, openDocument, showDocumentOf } from "./document.js";
import { thumbnail } from "./thumbs.js";
import { documentDateText } from "./words.js";
import { renderSelection, rowPicker } from "./selection.js";

const kPageSize = 50;
// How long typing must pause before the page asks: long enough that a word
// typed at speed is one search, short enough that results follow the last key.
const kTypingPause = 120;

// The search and the open document that the URL holds.
export function fromURL() {
  const params = new URLSearchParams(location.search);
  const search = emptySearch();
  for (const key of searchKeys) search[key] = params.get(key) || "";
  search.tag = params.getAll("tag").filter(Boolean);
  return { search, doc: params.get("doc") || "" };
}

export function urlFor(search, doc) {
  const params = searchParams(search);
  if (doc) params.set("doc", doc);
  const text = params.toString();
  return location.pathname + (text ? "?" + text : "");
}

function sameSearch(a, b) {
  return searchKeys.every((key) => a[key] === b[key]) && a.tag.join("\n") === b.tag.join("\n");
}

function filtered(search) {
  return searchKeys.some((key) => key !== "sort" && key !== "order" && search[key]) || search.tag.length > 0;
}

// Shows the matches of `search` (a new entry in the history), from the
// first page; the open document closes.
export function showSearchOf(search) {
  state.search = { ...emptySearch(), ...search };
  if ($("doc-dialog").open) $("doc-dialog").close();
  showSearch();
  searchChanged();
}

// Adds the tag filter `tag`, unless the search has it already.
export function filterByTag(tag) {
  if (state.search.tag.some((t) => tagKey(t) === tagKey(tag))) return;
  showSearchOf({ ...state.search, tag: [...state.search.tag, tag] });
}

let findSerial = 0;  // the search whose pages the list shows
let findAbort = null;  // cancels the requests of a search that a newer one replaced
// Whether the archive may have changed since state.total was learnt: the
// whole count is asked beside a filtered search only then, so that typing
// sends one request at a time.
let totalStale = true;

// Loads the first page of the current search (`reset`), or the next one.
// With `keep`, the first load takes as many documents as the list shows now,
// so that a change to one document does not shorten it.
export async function loadPage({ reset = false, keep = false } = {}) {
  if (!reset && (state.loading || state.exhausted)) return;
  const serial = reset ? ++findSerial : findSerial;
  if (reset) {
    findAbort?.abort();
    findAbort = new AbortController();
  }
  const signal = findAbort.signal;
  state.loading = true;
  const params = searchParams(state.search);
  const limit = keep ? Math.min(500, Math.max(kPageSize, state.docs.length)) : kPageSize;
  params.set("limit", String(limit));
  params.set("offset", String(reset ? 0 : state.docs.length));
  try {
    const askTotal = reset && totalStale && filtered(state.search);
    const [response, whole] = await Promise.all([
      api("/find?" + params, { signal }),
      askTotal ? api("/find?limit=0", { signal }) : null,
    ]);
    if (!response.ok) throw new Error(await errorText(response));
    const body = await response.json();
    if (serial !== findSerial) return;  // a newer search has started
    if (reset) state.docs = [];
    const shown = new Set(state.docs.map((doc) => doc.id));
    state.docs.push(...body.docs.filter((doc) => !shown.has(doc.id)));
    state.count = body.count;
    state.expenses = body.expenses;
    state.categories = body.categories;
    state.tags = body.tags || [];
    if (!filtered(state.search)) {
      state.total = body.count;
      totalStale = false;
    } else if (whole?.ok) {
      state.total = (await whole.json()).count;
      totalStale = false;
    }
    state.exhausted = body.docs.length === 0 || state.docs.length >= body.count;
    state.loaded = true;
    state.searchedFor = state.search.q;
  } catch (error) {
    if (serial === findSerial) console.warn("finding documents failed:", error.message);
  } finally {
    if (serial === findSerial) state.loading = false;
  }
  if (serial !== findSerial) return;
  renderFilters();
  renderList();
}

// The list again after a change to the archive, as long as it is now.
export function refreshList() {
  totalStale = true;
  return loadPage({ reset: true, keep: true });
}

let typingTimer = 0;

// Makes the search the page shows the URL's: a new entry in the history,
// which Back leaves again. Typed text waits for a pause in the typing.
function searchChanged({ typed = false } = {}) {
  clearTimeout(typingTimer);
  const commit = () => {
    history.pushState(null, "", urlFor(state.search, state.open?.id));
    loadPage({ reset: true });
  };
  if (typed) typingTimer = setTimeout(commit, kTypingPause);
  else commit();
}

// Sets the controls from the search, as when the URL changed.
export function showSearch() {
  $("search").value = state.search.q;
  $("expenses-only").checked = state.search.expense === "true";
  $("failed-only").checked = state.search.analysis === "failed";
  $("vendor").value = state.search.vendor;
  $("from").value = state.search.from;
  $("to").value = state.search.to;
  $("sort").value = state.search.sort === "date" && state.search.order === "asc" ? "date-asc"
      : state.search.sort || "date";
  renderFilters();
}

// The words of q to mark in a snippet: the words and phrases sought, not
// the excluded ones.
function soughtTerms(q) {
  const terms = [];
  const pattern = /(-?)(?:"([^"]*)"?|(\S+))/g;
  for (const match of String(q || "").matchAll(pattern)) {
    const term = (match[2] ?? match[3] ?? "").trim();
    if (!match[1] && term) terms.push(term);
  }
  return terms;
}

// A letter as matching compares it: without case, marks and compatibility
// forms (an approximation of the service's folding, for marking only).
const specialFolds = { "ß": "ss", "ø": "o", "Ø": "o", "ł": "l", "Ł": "l", "đ": "d", "Đ": "d", "æ": "ae", "œ": "oe" };
function foldChar(ch) {
  return specialFolds[ch] ?? ch.normalize("NFKD").replace(/\p{M}/gu, "").toLowerCase();
}

// `text` with the places that hold one of `terms` marked.
function highlighted(text, terms) {
  const chars = [...String(text || "")];
  let folded = "";
  const startOf = [];  // the char each folded position comes from
  chars.forEach((ch, i) => {
    const f = foldChar(ch);
    for (let k = 0; k < f.length; k++) startOf.push(i);
    folded += f;
  });
  const marked = new Array(chars.length).fill(false);
  for (const term of terms) {
    const needle = [...term].map(foldChar).join("").replace(/\s+/g, " ");
    if (!needle) continue;
    for (let at = folded.indexOf(needle); at >= 0; at = folded.indexOf(needle, at + needle.length)) {
      for (let k = startOf[at]; k <= startOf[at + needle.length - 1]; k++) marked[k] = true;
    }
  }
  const line = el("span");
  let run = "";
  let inMark = false;
  const flush = () => {
    if (run) line.append(inMark ? el("mark", { text: run }) : run);
    run = "";
  };
  chars.forEach((ch, i) => {
    if (marked[i] !== inMark) { flush(); inMark = marked[i]; }
    run += ch;
  });
  flush();
  return line;
}

// The document's date: as read, or as written when it could not be read for
// certain, or "no date".
function dateView(doc) {
  const { text, kind } = documentDateText(doc);
  const view = el("span", { className: "date " + kind, text });
  if (kind === "written") view.title = "As written on the paper";
  return view;
}

function shortText(text, length) {
  const flat = String(text || "").replace(/\s+/g, " ").trim();
  return flat.length > length ? flat.slice(0, length - 1) + "…" : flat;
}

// "1,234.56 EUR" in the currency's own number of decimals.
function formatTotal({ currency, total }) {
  let digits = 2;
  try {
    digits = new Intl.NumberFormat("en", { style: "currency", currency }).resolvedOptions().maximumFractionDigits;
  } catch { /* not a currency code: two decimals */ }
  return total.toLocaleString("en", { minimumFractionDigits: digits, maximumFractionDigits: digits }) + " " + currency;
}

// A small button that shows `text` and runs `run`, named for what it does.
function chip(text, label, run, className = "chip") {
  const button = el("button", { className, type: "button", text, "aria-label": label });
  button.addEventListener("click", run);
  return button;
}

// The filters set beyond the controls (tags, a vendor exactly, failed
// analyses), each with its way out, and the matches' other tags to narrow
// by; the heading of a vendor's papers.
function renderChips() {
  const { search } = state;
  const active = [
    ...search.tag.map((tag) => chip("#" + tag + " ×", "Remove the tag filter " + tag,
        () => showSearchOf({ ...search, tag: search.tag.filter((t) => t !== tag) }))),
    search.vendor_is ? chip("Vendor: " + search.vendor_is + " ×", "Remove the vendor filter " + search.vendor_is,
        () => showSearchOf({ ...search, vendor_is: "" })) : null,
  ].filter(Boolean);
  const chosen = new Set(search.tag.map(tagKey));
  const others = (state.tags || []).filter(({ tag }) => !chosen.has(tagKey(tag))).slice(0, 12)
      .map(({ tag, count }) => chip("#" + tag + " " + count, "Only the documents tagged " + tag,
                                    () => filterByTag(tag), "chip facet"));
  $("active-filters").replaceChildren(...active);
  $("tag-facets").replaceChildren(...(others.length ? [el("span", { className: "label", text: "Tags:" }), ...others] : []));
  $("chips").hidden = active.length === 0 && others.length === 0;
  $("vendor-head").hidden = !search.vendor_is;
  $("vendor-title").textContent = search.vendor_is ? "All papers from “" + search.vendor_is + "”" : "";
  if (!search.vendor_is) $("vendor-rename").hidden = true;
  $("vendor-rename-open").setAttribute("aria-label", "Rename or merge the vendor " + search.vendor_is);
}

// Renames the vendor whose papers are shown to what the form holds, in all
// of its papers as one change; a name another vendor has merges the two.
// The toast's Undo gives each paper back what it had.
async function renameVendor(event) {
  event.preventDefault();
  const from = state.search.vendor_is;
  const to = $("vendor-rename-input").value.replace(/\s+/g, " ").trim();
  if (!from || !to || to === from) return;
  try {
    const known = await api("/vendors?" + new URLSearchParams({ prefix: to, limit: "100" }));
    const merging = known.ok && (await known.json()).vendors.some(({ vendor }) => vendor === to);
    const response = await bulkChange({ find: { vendor_is: from }, action: "set_vendor", vendor: to });
    if (!response.ok) throw new Error(await errorText(response));
    const { changed, before } = await response.json();
    $("vendor-rename").hidden = true;
    showSearchOf({ vendor_is: to });
    const papers = changed + (changed === 1 ? " paper" : " papers");
    showToast((merging ? "Merged “" + from + "” into “" + to + "”: " : "Renamed “" + from + "” to “" + to + "”: ") + papers + ".", {
      label: "Undo",
      run: async () => {
        const undone = await bulkChange({ action: "set", docs: before });
        if (!undone.ok) {
          showToast("The rename could not be undone: " + (await errorText(undone)));
          return;
        }
        showSearchOf({ vendor_is: from });
        showToast("“" + from + "” is back in " + papers + ".");
      },
    });
  } catch (error) {
    showToast("The vendor could not be renamed: " + error.message);
  }
}

function bulkChange(body) {
  return api("/docs/bulk", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
}

function renderFilters() {
  // Folded on a phone, the filters' toggle says how many are set.
  const set = ["category", "expense", "vendor", "vendor_is", "analysis", "from", "to"].filter((key) => state.search[key]).length +
      state.search.tag.length;
  $("filters-on").textContent = set ? " (" + set + " set)" : "";
  renderChips();
  const select = $("category");
  const counts = new Map((state.categories || []).map(({ category, count }) => [category, count]));
  if (state.search.category && !counts.has(state.search.category)) counts.set(state.search.category, 0);
  const names = [...counts.keys()].filter(Boolean).sort();
  select.replaceChildren(el("option", { value: "", text: "All categories" }),
                         ...names.map((c) => el("option", { value: c, text: c })));
  select.value = state.search.category;
}

// "Export these N": what the search finds, all of it, as CSV or as a ZIP
// archive with the stored files; the links take the search's parameters.
function renderExport() {
  const shown = state.loaded && state.count > 0;
  $("export").hidden = !shown;
  if (!shown) return;
  const label = "Export these " + state.count;
  $("export-label").textContent = label;
  const params = searchParams(state.search);
  const query = params.toString() ? "?" + params : "";
  for (const [id, path, name, kind] of [["export-csv", "/find.csv", "documents.csv", "CSV"],
                                        ["export-zip", "/export.zip", "documents.zip", "ZIP"]]) {
    const link = $(id);
    link.href = path + query;
    link.download = name;
    link.setAttribute("aria-label", label + " as " + kind);
  }
}

// What the list shows: the search (findSerial) and how many of its documents.
let rendered = { serial: -1, count: 0 };

export function renderList() {
  const list = $("list");
  const docs = state.docs;
  $("count").textContent = !state.loaded ? ""
      : !filtered(state.search) ? state.count + (state.count === 1 ? " document" : " documents")
      : state.count + " of " + state.total + " documents";
  const expenses = state.expenses;
  $("totals").textContent = !state.loaded || !expenses || expenses.count === 0 ? ""
      : expenses.count + (expenses.count === 1 ? " expense" : " expenses") +
        (expenses.totals.length ? ", " + expenses.totals.map(formatTotal).join(" + ") : "") +
        (expenses.unreadable ? " (" + expenses.unreadable + " without a readable amount)" : "");
  renderExport();
  renderSelection();
  $("more").hidden = state.exhausted || !state.loaded;
  if (docs.length === 0) {
    const text = !state.loaded ? "Loading…"
        : state.total === 0 ? "No documents yet. Drop a scan onto the upload box, or choose files, to archive it."
        : state.search.q ? "No documents match “" + state.search.q + "”."
        : "No documents match these filters.";
    list.replaceChildren(el("p", { className: "empty", text }));
    return;
  }
  // A further page of the same search is added below what is shown.
  const ul = list.querySelector("ul.docs");
  const shown = ul && rendered.serial === findSerial ? rendered.count : 0;
  if (shown > 0 && shown === docs.length) return;
  const terms = soughtTerms(state.searchedFor);
  // Sorted by amount, the list comes grouped by currency: each group opens
  // with its currency and the total of its expenses.
  const grouped = state.search.sort === "amount";
  const items = [];
  docs.slice(shown).forEach((doc, i) => {
    const before = shown + i > 0 ? docs[shown + i - 1] : null;
    if (grouped && (!before || (before.currency || "") !== (doc.currency || ""))) items.push(groupHead(doc.currency || ""));
    const button = el("button", { className: "doc", type: "button", "data-id": doc.id },
        thumbnail(doc.id),
        el("span", { className: "category", text: doc.category || "uncategorised" }),
        el("span", { className: "vendor", text: doc.vendor || doc.filename || "" }),
        el("span", { className: "amount", text: doc.amount || "" }),
        dateView(doc),
        el("span", { className: "summary", text: shortText(doc.summary, 180) }),
        terms.length && doc.snippet ? el("span", { className: "match" },
            doc.snippet_from === "note" ? el("span", { className: "from", text: "Note: " }) : null,
            highlighted(doc.snippet, terms)) : null);
    button.addEventListener("click", () => openDocument(doc));
    // The box comes after the row's button, so that Tab reaches the document
    // first; the layout shows it before.
    items.push(el("li", { "data-id": doc.id }, button, rowPicker(doc), rowExtras(doc)));
  });
  rendered = { serial: findSerial, count: docs.length };
  if (shown > 0) {
    ul.append(...items);
    return;
  }
  const fresh = el("ul", { className: "docs" });
  fresh.append(...items);
  list.replaceChildren(fresh);
}

// The line under a row: its tags, each of which filters by itself, and a
// failed analysis's mark, which leads to all of them.
function rowExtras(doc) {
  const tags = doc.tags || [];
  if (tags.length === 0 && !analysisFailed(doc)) return null;
  const failed = analysisFailed(doc)
      ? el("a", { className: "flag", href: "/?analysis=failed", text: "analysis failed",
                  "aria-label": "Every document whose analysis failed" })
      : null;
  failed?.addEventListener("click", (event) => {
    event.preventDefault();
    showSearchOf({ analysis: "failed" });
  });
  return el("div", { className: "row-extras" }, failed,
            ...tags.map((tag) => chip("#" + tag, "Only the documents tagged " + tag, () => filterByTag(tag), "chip tag")));
}

// The vendors that what was typed may begin, as the suggestions of every
// vendor field (the datalist "vendor-suggestions"), the most frequent first;
// one request at a time, once typing pauses.
let suggestTimer = 0;
let suggestAbort = null;
export function suggestVendors(prefix) {
  clearTimeout(suggestTimer);
  suggestTimer = setTimeout(async () => {
    suggestAbort?.abort();
    suggestAbort = new AbortController();
    try {
      const response = await api("/vendors?" + new URLSearchParams({ prefix: prefix.trim(), limit: "10" }),
                                 { signal: suggestAbort.signal });
      if (!response.ok) return;
      const { vendors } = await response.json();
      $("vendor-suggestions").replaceChildren(...vendors.map(({ vendor }) => el("option", { value: vendor })));
    } catch (error) {
      if (error.name !== "AbortError") console.warn("suggesting vendors failed:", error.message);
    }
  }, kTypingPause);
}

// The heading of the documents whose amount is in `currency` ("" for those
// without one), with the total of the matching expenses in it.
function groupHead(currency) {
  const total = (state.expenses?.totals || []).find((t) => t.currency === currency);
  const text = !currency ? "Without a readable amount"
      : currency + (total ? ": " + formatTotal(total) + " in " + total.count + (total.count === 1 ? " expense" : " expenses") : "");
  return el("li", { className: "group", "data-currency": currency }, el("h3", { text }));
}

// The list as rows or as a grid of cards, as last chosen on this browser.
function showView(view) {
  state.view = view === "grid" ? "grid" : "list";
  localStorage.setItem("tessaly-view", state.view);
  $("list").classList.toggle("grid", state.view === "grid");
  $("view-list").setAttribute("aria-pressed", String(state.view === "list"));
  $("view-grid").setAttribute("aria-pressed", String(state.view === "grid"));
}

// Focus on the row of the document `id`, as when its dialog closed; on the
// list when the document is not in it (any more).
export function focusRow(id) {
  const row = [...$("list").querySelectorAll("button.doc")].find((button) => button.dataset.id === id);
  (row || $("list")).focus();
}

// The list loaded again for news of a document; news that comes while it
// loads is one more load once it is done, however much it was.
let listLoading = null;
let listAgain = false;
export function listChanged() {
  if (listLoading) { listAgain = true; return; }
  listLoading = refreshList().finally(() => {
    listLoading = null;
    if (listAgain) { listAgain = false; listChanged(); }
  });
}

// ---- Wiring. ----------------------------------------------------------------------

$("search").addEventListener("input", (event) => { state.search.q = event.target.value.trim(); searchChanged({ typed: true }); });
$("vendor").addEventListener("input", (event) => { state.search.vendor = event.target.value.trim(); searchChanged({ typed: true }); });
$("category").addEventListener("change", (event) => { state.search.category = event.target.value; searchChanged(); });
$("expenses-only").addEventListener("change", (event) => { state.search.expense = event.target.checked ? "true" : ""; searchChanged(); });
$("failed-only").addEventListener("change", (event) => { state.search.analysis = event.target.checked ? "failed" : ""; searchChanged(); });
$("vendor").addEventListener("input", (event) => suggestVendors(event.target.value));
$("vendor-rename-open").addEventListener("click", () => {
  $("vendor-rename").hidden = false;
  $("vendor-rename-input").value = state.search.vendor_is;
  $("vendor-rename-input").select();
});
$("vendor-rename-cancel").addEventListener("click", () => {
  $("vendor-rename").hidden = true;
  $("vendor-rename-open").focus();
});
$("vendor-rename-input").addEventListener("input", (event) => suggestVendors(event.target.value));
$("vendor-rename").addEventListener("submit", renameVendor);
for (const id of ["from", "to"]) {
  $(id).addEventListener("change", (event) => { state.search[id] = event.target.value; searchChanged(); });
}
$("sort").addEventListener("change", (event) => {
  const [sort, order] = event.target.value === "date-asc" ? ["", "asc"] : [event.target.value === "date" ? "" : event.target.value, ""];
  state.search.sort = order ? "date" : sort;
  state.search.order = order;
  searchChanged();
});
// Back and Forward: the search and the open document the URL names now.
// Leaving a document with typed text unsaved asks first; kept, its address
// comes back.
window.addEventListener("popstate", async () => {
  const { search, doc } = fromURL();
  if (state.open && doc !== state.open.id && !(await mayLeaveDocument())) {
    history.pushState({ doc: state.open.id }, "", urlFor(state.search, state.open.id));
    return;
  }
  if (!sameSearch(search, state.search)) {
    state.search = search;
    showSearch();
    loadPage({ reset: true });
  }
  await showDocumentOf(doc);
});
foldOnPhones($("filters-box"));
showView(state.view);
$("view-list").addEventListener("click", () => showView("list"));
$("view-grid").addEventListener("click", () => showView("grid"));
// "Back to top" once the list has been scrolled two screens down: back at
// the top, the focus is in the search box.
const toTop = $("to-top");
let toTopFrame = 0;
window.addEventListener("scroll", () => {
  cancelAnimationFrame(toTopFrame);
  toTopFrame = requestAnimationFrame(() => { toTop.hidden = window.scrollY < 2 * window.innerHeight; });
}, { passive: true });
toTop.addEventListener("click", () => {
  window.scrollTo({ top: 0 });
  $("search").focus({ preventScroll: true });
  toTop.hidden = true;
});
// More matches as the end of the list comes into view.
new IntersectionObserver((entries) => {
  if (entries.some((entry) => entry.isIntersecting)) loadPage();
}, { rootMargin: "600px" }).observe($("more"));
