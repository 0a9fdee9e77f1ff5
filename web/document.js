// The document dialog: a document's fields, transcription and stored file;
// editing it, analysing it again, moving it to the trash.
import { $, closeOnBackdrop, el, foldOnPhones, showToast, state, wide } from "./state.js";
import { api, errorText } from "./api.js";
import { focusRow, fromURL, refreshList, urlFor } from "./list.js";
import { restoreFromTrash } from "./trash.js";
import { dateTimeText, failureView } from "./words.js";

let viewerURL = "";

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
  try {
    const response = await api("/file/" + encodeURIComponent(doc.id));
    if (!response.ok) throw new Error(await errorText(response));
    const blob = await response.blob();
    if (state.open?.id !== doc.id) return;
    viewerURL = URL.createObjectURL(blob);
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
  if (viewerURL) URL.revokeObjectURL(viewerURL);
  viewerURL = "";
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
                            ["doc-close", "Close"]]) {
    $(id).setAttribute("aria-label", verb + " " + name);
  }
  $("doc-edit").hidden = !state.editing;
  for (const id of ["doc-edit-open", "doc-analyze", "doc-delete"]) $(id).disabled = state.busy;
  $("doc-edit-open").hidden = state.editing;
  const fields = [
    ["Category", doc.category], ["Date", doc.date], ["Vendor", doc.vendor], ["Amount", doc.amount],
    ["Expense", doc.is_expense ? "yes" : "no"], ["Summary", doc.summary], ["File name", doc.filename],
    ["Processed", doc.processed_at && dateTimeText(doc.processed_at)], ["ID", doc.id], ["Hash", doc.hash],
    ["Stored as", doc.pdf_path], ["Record", doc.record_path],
  ];
  $("doc-fields").replaceChildren(...fields.filter(([, value]) => value !== undefined && value !== "")
      .flatMap(([label, value]) => [el("dt", { text: label }), el("dd", { text: String(value) })]));
  $("doc-text").textContent = doc.full_text ?? (state.openETag ? "(no transcription)" : "Loading…");
  if (doc.full_text === "") $("doc-text").textContent = "(no transcription)";
}

function renderViewer(doc, type) {
  const name = doc.filename || doc.id;
  const shown = type === "application/pdf"
      ? el("iframe", { src: viewerURL, title: "Stored file " + name })
      : el("img", { src: viewerURL, alt: "Stored file " + name });
  const download = el("a", { href: viewerURL, download: name, text: "Download " + name });
  $("doc-viewer").replaceChildren(el("h3", { text: "Stored file" }), shown, download);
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

// Loads the open document again, with the version that guards changes to it.
async function refreshOpen() {
  const doc = state.open;
  if (!doc) return;
  try {
    const response = await api("/doc/" + encodeURIComponent(doc.id));
    if (!response.ok || state.open?.id !== doc.id) return;
    state.open = await response.json();
    state.openETag = response.headers.get("ETag") || "";
    if (!state.editing) renderFields();
  } catch (error) {
    console.warn("reloading the document failed:", error.message);
  }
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
    state.editing = false;
    renderFields();
    setDocStatus(done);
    $("doc-title").focus();
    return true;
  }
  if (response.status === 412) {
    state.editing = false;
    await refreshOpen();
    renderFields();
    setDocStatus("This document was changed elsewhere meanwhile; its latest version is shown now.", { bad: true });
    return false;
  }
  setDocStatus(failureView(await errorText(response)), { bad: true, retry });
  return false;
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
  }
}

function showEditor() {
  const doc = state.open;
  const form = $("doc-edit");
  for (const name of ["category", "date", "vendor", "amount", "filename", "summary", "full_text"]) {
    form.elements[name].value = doc[name] || "";
  }
  form.elements.is_expense.checked = Boolean(doc.is_expense);
  state.editing = true;
  setDocStatus("");
  renderFields();
  form.elements.category.focus();
}

async function saveEdit(event) {
  event.preventDefault();
  const doc = state.open;
  const form = $("doc-edit");
  const changes = {};
  for (const name of ["category", "date", "vendor", "amount", "filename", "summary", "full_text"]) {
    if (form.elements[name].value !== (doc[name] || "")) changes[name] = form.elements[name].value;
  }
  if (form.elements.is_expense.checked !== Boolean(doc.is_expense)) changes.is_expense = form.elements.is_expense.checked;
  if (Object.keys(changes).length === 0) {
    state.editing = false;
    renderFields();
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
    showToast("Moved “" + (doc.filename || doc.id) + "” to the trash.",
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

// ---- Wiring. ----------------------------------------------------------------------

$("doc-close").addEventListener("click", () => $("doc-dialog").close());
$("doc-edit-open").addEventListener("click", showEditor);
$("doc-edit-cancel").addEventListener("click", () => { state.editing = false; renderFields(); });
$("doc-edit").addEventListener("submit", saveEdit);
$("doc-analyze").addEventListener("click", analyseAgain);
$("doc-delete").addEventListener("click", deleteOpen);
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
closeOnBackdrop($("doc-dialog"));
