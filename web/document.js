// The document dialog: a document's fields, transcription and stored file;
// editing it, analysing it again, moving it to the trash.
import { $, ask, closeOnBackdrop, el, emptySearch, foldOnPhones, showToast, state, tagKey, wide } from "./state.js";
import { api, errorText } from "./api.js";
import { filterByTag, focusRow, fromURL, refreshList, showSearchOf, suggestVendors, urlFor } from "./list.js";
import { loadPicture } from "./thumbs.js";
import { restoreFromTrash } from "./trash.js";
import { analysisText, dateTimeText, failureView } from "./words.js";

let viewerURL = "";
// Formats that browsers cannot show: the service's JPEG rendition of the
// first page is shown in their place (the download keeps the original, and
// the pages below show the others).
const kShownAsJpeg = ["image/heic", "image/heif", "image/tiff"];
let renditionURL = "";

// Opens `doc` in the dialog; `fromHistory` when the URL already names it
// (a reload, a shared link, Back or Forward), else the URL gains it.
export async function openDocument(doc, { fromHistory = false } = {}) {
  if (!fromHistory) history.pushState({ doc: doc.id }, "", urlFor(state.search, doc.id));
  state.open = doc;
  state.openETag = "";
  state.editing = false;
  renderDocument();
  setDocStatus(analysisFailed(doc) ? "The analysis of this document could not be read." : "",
               analysisFailed(doc) ? { bad: true, retry: { label: "Analyse again", run: analyseAgain } } : {});
  $("doc-dialog").showModal();
  refreshOpen();
  loadTagSuggestions();
  try {
    const response = await api("/file/" + encodeURIComponent(doc.id));
    if (!response.ok) throw new Error(await errorText(response));
    const blob = await response.blob();
    if (state.open?.id !== doc.id) return;
    let rendition = null;
    if (kShownAsJpeg.includes(blob.type)) {
      const shown = await api("/file/" + encodeURIComponent(doc.id) + "?as=jpeg");
      if (!shown.ok) throw new Error(await errorText(shown));
      rendition = await shown.blob();
    }
    if (state.open?.id !== doc.id) return;
    viewerURL = URL.createObjectURL(blob);
    renditionURL = rendition ? URL.createObjectURL(rendition) : "";
    renderViewer(doc, blob.type);
  } catch (error) {
    if (state.open?.id === doc.id) {
      $("doc-viewer").replaceChildren(el("p", { className: "empty", text: "The stored file cannot be shown: " + error.message }));
    }
  }
}

// The dialog has closed: the URL no longer names the document. The entry
// is replaced, not left with Back, which would land after whatever the user
// does next (a search typed at once) and undo it.
// Focus goes back to the document's row.
function closeDocument() {
  if (fromURL().doc) history.replaceState(null, "", urlFor(state.search, ""));
  if (state.open) focusRow(state.open.id);
  state.open = null;
  state.openETag = "";
  state.editing = false;
  state.conflicts = {};
  renderConflicts();
  if (viewerURL) URL.revokeObjectURL(viewerURL);
  viewerURL = "";
  if (renditionURL) URL.revokeObjectURL(renditionURL);
  renditionURL = "";
  $("doc-viewer").replaceChildren();
}

function renderDocument() {
  renderFields();
  $("doc-viewer").replaceChildren(el("p", { className: "empty", text: "Loading the stored file…" }));
}

// The open document's title, fields, transcription and tools.
function renderFields() {
  const doc = state.open;
  const name = doc.filename || doc.id;
  $("doc-title").textContent = name;
  // Each tool names the document it acts on.
  for (const [id, verb] of [["doc-edit-open", "Edit"], ["doc-analyze", "Analyse again"], ["doc-delete", "Delete"],
                            ["doc-close", "Close"], ["doc-copy-link", "Copy link to"]]) {
    $(id).setAttribute("aria-label", verb + " " + name);
  }
  $("doc-edit").hidden = !state.editing;
  for (const id of ["doc-analyze", "doc-delete"]) $(id).disabled = state.busy;
  // The form is filled from the whole document, which the list's copy is not.
  $("doc-edit-open").disabled = state.busy || !state.openETag;
  $("doc-edit-open").hidden = state.editing;
  const fields = [
    ["Category", doc.category], ["Date", doc.date], ["Vendor", doc.vendor], ["Amount", doc.amount],
    ["Expense", doc.is_expense ? "yes" : "no"], ["Summary", doc.summary], ["File name", doc.filename],
    ["Processed", doc.processed_at && dateTimeText(doc.processed_at)], ["Read by", analysisText(doc.analysis)],
    ["ID", doc.id], ["Hash", doc.hash],
    ["Stored as", doc.pdf_path], ["Record", doc.record_path],
  ];
  $("doc-fields").replaceChildren(...fields.filter(([, value]) => value !== undefined && value !== "")
      .flatMap(([label, value]) => [el("dt", { text: label }),
                                    label === "Vendor" ? el("dd", {}, vendorLink(value)) : el("dd", { text: String(value) })]));
  $("doc-note-box").hidden = !doc.note;
  $("doc-note").textContent = doc.note || "";
  renderTags();
  $("doc-text").textContent = doc.full_text ?? (state.openETag ? "(no transcription)" : "Loading…");
  if (doc.full_text === "") $("doc-text").textContent = "(no transcription)";
}

// The vendor's name, leading to all of that vendor's papers and their totals.
function vendorLink(vendor) {
  const link = el("a", { href: urlFor({ ...emptySearch(), vendor_is: vendor }, ""), text: vendor,
                         title: "All papers from " + vendor });
  link.addEventListener("click", async (event) => {
    event.preventDefault();
    if (await mayLeaveDocument()) showSearchOf({ vendor_is: vendor });
  });
  return link;
}

// The open document's tags: each leads to the documents that carry it and
// can be taken off; a new one is added with the form beside them. Not
// while the fields are edited or a change is under way.
function renderTags() {
  const doc = state.open;
  const tags = doc.tags || [];
  const locked = state.busy || state.editing;
  $("doc-tags").replaceChildren(...(tags.length === 0 ? [el("span", { className: "none", text: "No tags" })] : []),
    ...tags.flatMap((tag) => {
      const show = el("button", { className: "chip tag", type: "button", text: "#" + tag,
                                  "aria-label": "Only the documents tagged " + tag });
      show.addEventListener("click", async () => { if (await mayLeaveDocument()) filterByTag(tag); });
      const remove = el("button", { className: "chip remove", type: "button", text: "×",
                                    "aria-label": "Remove the tag " + tag });
      remove.disabled = locked;
      remove.addEventListener("click", () => changeTags(tags.filter((t) => t !== tag)));
      return [el("span", { className: "tag-chip" }, show, remove)];
    }));
  for (const control of $("doc-tag-form").elements) control.disabled = locked;
}

// The tags the archive holds, as suggestions for a new one.
async function loadTagSuggestions() {
  try {
    const response = await api("/tags");
    if (!response.ok) return;
    const { tags } = await response.json();
    $("tag-suggestions").replaceChildren(...tags.map(({ tag }) => el("option", { value: tag })));
  } catch (error) {
    console.warn("loading the tags failed:", error.message);
  }
}

// Saves `tags` as the open document's tags.
async function changeTags(tags) {
  const doc = state.open;
  if (!doc || state.busy || state.editing) return;
  await whileBusy(async () => {
    const response = await changeOpen("PATCH", "/doc/" + encodeURIComponent(doc.id), { tags });
    if (await settleChange(response, "Tags saved.")) loadTagSuggestions();
  });
  $("doc-tag-input").focus();
}

function addTag(event) {
  event.preventDefault();
  const tag = $("doc-tag-input").value.replace(/\s+/g, " ").trim();
  const tags = state.open?.tags || [];
  if (!tag) return;
  $("doc-tag-input").value = "";
  if (tags.some((t) => tagKey(t) === tagKey(tag))) return;
  changeTags([...tags, tag]);
}

function renderViewer(doc, type) {
  const name = doc.filename || doc.id;
  const shown = type === "application/pdf"
      ? el("iframe", { src: viewerURL, title: "Stored file " + name })
      : el("img", { src: renditionURL || viewerURL, alt: "Stored file " + name });
  const download = el("a", { href: viewerURL, download: name, text: "Download " + name });
  const pages = el("section", { className: "pages", id: "doc-pages", "aria-label": "Pages of " + name, hidden: "" });
  $("doc-viewer").replaceChildren(el("h3", { text: "Stored file" }), shown, download, pages);
  showPages(doc, pages);
}

// The pages of a document of several pages, one at a time as a picture,
// with Previous, Next and a button per page; nothing for one page.
async function showPages(doc, section) {
  let count = 0;
  try {
    const response = await api("/page/" + encodeURIComponent(doc.id));
    if (response.ok) count = (await response.json()).pages;
  } catch { /* the stored file above is still shown */ }
  section.dataset.pages = String(count);
  if (count < 2 || !section.isConnected) return;
  const name = doc.filename || doc.id;
  const picture = el("img", { className: "page-picture", alt: "" });
  const where = el("span", { className: "where", "aria-live": "polite" });
  const previous = el("button", { className: "secondary", type: "button", text: "Previous page" });
  const next = el("button", { className: "secondary", type: "button", text: "Next page" });
  const numbers = Array.from({ length: count }, (_, i) =>
    el("button", { className: "secondary", type: "button", text: String(i + 1), "aria-label": "Page " + (i + 1) }));
  let shownPage = 0;
  const show = (n) => {
    shownPage = Math.min(count, Math.max(1, n));
    where.textContent = "Page " + shownPage + " of " + count;
    picture.alt = "Page " + shownPage + " of " + name;
    previous.disabled = shownPage === 1;
    next.disabled = shownPage === count;
    numbers.forEach((button, i) => button.setAttribute("aria-current", String(i + 1 === shownPage)));
    loadPicture(picture, "/page/" + encodeURIComponent(doc.id) + "/" + shownPage);
  };
  previous.addEventListener("click", () => show(shownPage - 1));
  next.addEventListener("click", () => show(shownPage + 1));
  numbers.forEach((button, i) => button.addEventListener("click", () => show(i + 1)));
  section.addEventListener("keydown", (event) => {
    if (event.key === "ArrowLeft") show(shownPage - 1);
    else if (event.key === "ArrowRight") show(shownPage + 1);
    else return;
    event.preventDefault();
  });
  section.replaceChildren(el("h3", { text: "Pages" }),
      el("div", { className: "page-nav" }, previous, where, next),
      picture,
      el("div", { className: "page-numbers", role: "group", "aria-label": "Go to page" }, ...numbers));
  section.hidden = false;
  show(1);
}


// Whether the analysis of `doc` could not be read: the service archives such
// a document with this fallback, and it can be analysed again.
export function analysisFailed(doc) {
  return doc.category === "other" && doc.summary === "Failed to parse document";
}

// Shows `doc` as the open document; the list is loaded again, since the
// change may move it or take it out of the matches.
function replaceDocument(doc) {
  if (state.open && state.open.id === doc.id) state.open = doc;
  refreshList();
}

// A line under the dialog's title (text or an element); `retry` adds a
// button that runs it.
function setDocStatus(text, { bad = false, retry = null } = {}) {
  const box = $("doc-status");
  box.className = bad ? "bad" : "";
  box.replaceChildren(text);
  if (retry) {
    const button = el("button", { className: "secondary", type: "button", text: retry.label });
    if (state.open) button.setAttribute("aria-label", retry.label + " " + (state.open.filename || state.open.id));
    button.addEventListener("click", retry.run);
    box.append(" ", button);
  }
}

// The open document as the service has it now, with the version that
// guards changes to it: {doc, etag}, or null when it cannot be had.
async function latestOpen() {
  const doc = state.open;
  if (!doc) return null;
  try {
    const response = await api("/doc/" + encodeURIComponent(doc.id));
    if (!response.ok || state.open?.id !== doc.id) return null;
    return { doc: await response.json(), etag: response.headers.get("ETag") || "" };
  } catch (error) {
    console.warn("reloading the document failed:", error.message);
    return null;
  }
}

// Loads the open document again. A form being edited keeps what was typed
// (takeNewerVersion).
async function refreshOpen() {
  const latest = await latestOpen();
  if (!latest || latest.etag === state.openETag) return;
  if (state.editing && state.openETag) {
    takeNewerVersion(latest.doc, latest.etag);
    return;
  }
  state.open = latest.doc;
  state.openETag = latest.etag;
  renderFields();
}

// Sends a change of the open document, guarded by the version it shows.
function changeOpen(method, path, body) {
  const headers = { "Content-Type": "application/json" };
  if (state.openETag) headers["If-Match"] = state.openETag;
  return api(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
}

// Takes the answer to a change of the open document: the document as it is
// now, a version that moved on meanwhile, or a failure; says which.
async function settleChange(response, done, retry = null) {
  if (response.ok) {
    state.openETag = response.headers.get("ETag") || "";
    replaceDocument(await response.json());
    stopEditing();
    setDocStatus(done);
    $("doc-title").focus();
    return true;
  }
  if (response.status === 412) {
    const latest = await latestOpen();
    if (latest && state.editing) {
      takeNewerVersion(latest.doc, latest.etag);
      return false;
    }
    if (latest) [state.open, state.openETag] = [latest.doc, latest.etag];
    renderFields();
    setDocStatus("This document was changed elsewhere meanwhile; its latest version is shown now.", { bad: true });
    return false;
  }
  setDocStatus(failureView(await errorText(response)), { bad: true, retry });
  return false;
}

// News from the service (/events) that document `id` changed. The open
// document is shown as it is now; while a change of this page's own is
// under way, the news waits until it has settled (and its removal is the
// answer to that change's to tell).
let newsWhileBusy = false;
export function documentNews({ id, change }) {
  if (!state.open || state.open.id !== id) return;
  if (state.busy) {
    if (change !== "removed") newsWhileBusy = true;
    return;
  }
  if (change === "removed") {
    setDocStatus("This document was moved to the trash elsewhere.", { bad: true });
    return;
  }
  refreshOpen();
}

// Runs `work` with the dialog's tools disabled; a failure to reach the
// service is said in the dialog.
async function whileBusy(work, retry = null) {
  state.busy = true;
  renderFields();
  try {
    await work();
  } catch (error) {
    setDocStatus("Cannot reach the Tessaly service: " + error.message, { bad: true, retry });
  } finally {
    state.busy = false;
    if (state.open) renderFields();
    // The tools were disabled meanwhile, which took the focus from them.
    const dialog = $("doc-dialog");
    if (dialog.open && !dialog.contains(document.activeElement)) $("doc-title").focus();
    if (newsWhileBusy) {
      newsWhileBusy = false;
      refreshOpen();
    }
  }
}

// ---- Editing: the form keeps what was typed until it is saved or discarded. ----

const textFields = ["category", "date", "vendor", "amount", "filename", "summary", "full_text", "note"];
const fieldLabels = {
  category: "Category", date: "Date", vendor: "Vendor", amount: "Amount", filename: "File name",
  summary: "Summary", full_text: "Transcription", note: "Note", is_expense: "Expense",
};

// The editable fields of `doc` as the form holds them.
function editableValues(doc) {
  const values = Object.fromEntries(textFields.map((name) => [name, doc[name] || ""]));
  values.is_expense = Boolean(doc.is_expense);
  return values;
}

function formValues() {
  const form = $("doc-edit");
  const values = Object.fromEntries(textFields.map((name) => [name, form.elements[name].value]));
  values.is_expense = form.elements.is_expense.checked;
  return values;
}

function setFormValue(name, value) {
  const input = $("doc-edit").elements[name];
  if (name === "is_expense") input.checked = value;
  else input.value = value;
}

// What the form changes in the version it was filled from (state.editBase).
function formChanges() {
  const typed = formValues();
  return Object.fromEntries(Object.entries(typed).filter(([name, value]) => value !== state.editBase[name]));
}

// Whether closing the form would lose something typed.
function hasUnsavedChanges() {
  return state.editing && Object.keys(formChanges()).length > 0;
}

// Resolves with whether the open document may be left: at once when nothing
// typed would be lost, else when the person chooses to discard it.
export async function mayLeaveDocument() {
  if (!hasUnsavedChanges()) return true;
  return ask({
    title: "Discard your changes to “" + (state.open.filename || state.open.id) + "”?",
    text: "What you typed in the form has not been saved.",
    yes: "Discard changes",
    no: "Keep editing",
  });
}

// Closes the dialog unless that would lose typed text the person keeps.
async function requestClose() {
  if (await mayLeaveDocument()) $("doc-dialog").close();
}

function showEditor() {
  const doc = state.open;
  state.editBase = editableValues(doc);
  state.conflicts = {};
  for (const [name, value] of Object.entries(state.editBase)) setFormValue(name, value);
  state.editing = true;
  setDocStatus("");
  renderFields();
  renderConflicts();
  $("doc-edit").elements.category.focus();
}

function stopEditing() {
  state.editing = false;
  state.conflicts = {};
  renderConflicts();
  renderFields();
}

// A newer version of the open document was saved elsewhere while the form
// is open. What was typed stays. A field typed over and changed there too
// shows the saved value beside it, to keep the typed one or take the saved
// one; a field not typed over takes the saved value. Saving then changes
// the newer version.
function takeNewerVersion(doc, etag) {
  const before = state.editBase;
  const saved = editableValues(doc);
  const typed = formValues();
  for (const name of Object.keys(saved)) {
    if (saved[name] === before[name]) continue;
    if (typed[name] === before[name]) setFormValue(name, saved[name]);
    else if (typed[name] !== saved[name]) state.conflicts[name] = saved[name];
  }
  for (const name of Object.keys(state.conflicts)) {
    if (formValues()[name] === saved[name]) delete state.conflicts[name];
  }
  state.open = doc;
  state.openETag = etag;
  state.editBase = saved;
  renderFields();
  renderConflicts();
  const conflicting = Object.keys(state.conflicts).map((name) => fieldLabels[name]);
  setDocStatus("This document was saved elsewhere while you were editing it. The form keeps what you typed" +
               (conflicting.length ? "; the saved version differs in " + conflicting.join(", ") +
                                     ", shown beside your text. Keep yours or use the saved one, then save."
                                   : ", with the other changes taken in."), { bad: true });
}

// Beside each field in conflict, the value saved elsewhere and a button that
// takes it.
function renderConflicts() {
  const form = $("doc-edit");
  for (const note of form.querySelectorAll(".saved-meanwhile")) note.remove();
  for (const [name, value] of Object.entries(state.conflicts || {})) {
    const shown = name === "is_expense" ? (value ? "yes" : "no") : value === "" ? "(empty)" : value;
    const use = el("button", { className: "secondary", type: "button",
                               text: "Use the saved " + fieldLabels[name].toLowerCase() });
    use.addEventListener("click", () => {
      setFormValue(name, value);
      delete state.conflicts[name];
      renderConflicts();
      form.elements[name].focus();
    });
    const note = el("div", { className: "saved-meanwhile", "data-field": name },
      el("span", { text: "Saved elsewhere: " }),
      el("span", { className: "saved-value", text: shown, tabindex: "0" }), use);
    form.elements[name].closest("label").after(note);
  }
}

async function saveEdit(event) {
  event.preventDefault();
  const doc = state.open;
  const changes = formChanges();
  if (Object.keys(changes).length === 0) {
    stopEditing();
    $("doc-title").focus();
    return;
  }
  await whileBusy(async () => {
    await settleChange(await changeOpen("PATCH", "/doc/" + encodeURIComponent(doc.id), changes), "Saved.");
  });
}

async function analyseAgain() {
  const doc = state.open;
  if (!doc || state.busy) return;
  const retry = { label: "Try again", run: analyseAgain };
  setDocStatus("Analysing again… this can take a minute.");
  await whileBusy(async () => {
    const response = await changeOpen("POST", "/doc/" + encodeURIComponent(doc.id) + "/analyze", {});
    await settleChange(response, "Analysed again.", retry);
  }, retry);
}

async function deleteOpen() {
  const doc = state.open;
  await whileBusy(async () => {
    const response = await changeOpen("DELETE", "/doc/" + encodeURIComponent(doc.id));
    if (!response.ok) {
      await settleChange(response, "");
      return;
    }
    $("doc-dialog").close();
    refreshList();
    showToast("“" + (doc.filename || doc.id) + "” moved to Trash.",
              { label: "Undo", run: () => restoreFromTrash(doc.id) });
  });
}

// Opens the document `id` names, or closes the dialog when it names none.
export async function showDocumentOf(id) {
  if (!id) {
    if ($("doc-dialog").open) $("doc-dialog").close();
    return;
  }
  if (state.open?.id === id) return;
  const listed = state.docs.find((doc) => doc.id === id);
  if (listed) return openDocument(listed, { fromHistory: true });
  try {
    const response = await api("/doc/" + encodeURIComponent(id));
    if (response.ok) openDocument(await response.json(), { fromHistory: true });
  } catch (error) {
    console.warn("opening the document failed:", error.message);
  }
}

// Copies the open document's address, which opens it: with the clipboard
// where the page may use it (this computer's address), else by selecting
// it; or shows it, to copy by hand.
async function copyLink() {
  const link = location.origin + urlFor(emptySearch(), state.open.id);
  try {
    await navigator.clipboard.writeText(link);
    showToast("Link copied: " + link);
    return;
  } catch { /* no clipboard here: the address is not this computer's */ }
  const field = el("textarea", { className: "visually-hidden", readonly: "", "aria-hidden": "true" });
  field.value = link;
  $("doc-dialog").append(field);
  field.select();
  const copied = document.execCommand("copy");
  field.remove();
  $("doc-copy-link").focus();
  showToast(copied ? "Link copied: " + link : "Copy this link: " + link);
}

// ---- Wiring. ----------------------------------------------------------------------

$("doc-close").addEventListener("click", requestClose);
$("doc-edit-open").addEventListener("click", showEditor);
$("doc-edit-cancel").addEventListener("click", stopEditing);
$("doc-edit").addEventListener("submit", saveEdit);
$("doc-analyze").addEventListener("click", analyseAgain);
$("doc-delete").addEventListener("click", deleteOpen);
$("doc-copy-link").addEventListener("click", copyLink);
$("doc-tag-form").addEventListener("submit", addTag);
$("doc-edit").elements.vendor.addEventListener("input", (event) => suggestVendors(event.target.value));
$("doc-dialog").addEventListener("close", closeDocument);
// On a phone the tools fold into one menu, which closes once one is chosen.
foldOnPhones($("doc-actions"));
$("doc-actions").addEventListener("click", (event) => {
  if (!wide.matches && event.target.closest(".menu-items button")) $("doc-actions").open = false;
});

// Escape closes the dialog from anywhere in it: the stored PDF's viewer
// keeps the keys it is given, so focus does not stay there.
function keepFocusOutOfViewer() {
  if (document.activeElement?.tagName === "IFRAME" && $("doc-dialog").open) $("doc-close").focus();
}
window.addEventListener("blur", () => setTimeout(keepFocusOutOfViewer));
// The window's blur is not told every time the viewer takes the focus: look
// again now and then while the dialog is open.
setInterval(keepFocusOutOfViewer, 250);
closeOnBackdrop($("doc-dialog"), requestClose);
// Escape asks first too when it would lose typed text: its key is held
// back, so that the dialog does not close, and so is the close request a
// browser may make without it.
$("doc-dialog").addEventListener("keydown", (event) => {
  if (event.key !== "Escape" || !hasUnsavedChanges()) return;
  event.preventDefault();
  requestClose();
});
$("doc-dialog").addEventListener("cancel", (event) => {
  if (!hasUnsavedChanges()) return;
  event.preventDefault();
  requestClose();
});
// Leaving or reloading the page with typed text unsaved: the browser asks.
window.addEventListener("beforeunload", (event) => {
  if (hasUnsavedChanges()) event.preventDefault();
});
