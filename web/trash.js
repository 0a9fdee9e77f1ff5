// The trash: deleted documents and files removed from the inbox, to restore
// or delete for good (which asks first, naming what goes).
import { $, ask, closeOnBackdrop, el, showToast, state } from "./state.js";
import { api, errorText } from "./api.js";
import { loadStatus } from "./inbox.js";
import { refreshList } from "./list.js";
import { dateTimeText } from "./words.js";

// An entry of GET /trash as the view shows it: what it is, its name and ID,
// when it was removed, and for a document its fields, for a file its size.
function trashEntry(entry) {
  if (entry.kind === "inbox") {
    return { kind: "inbox", id: entry.id, name: entry.name, deletedAt: entry.deleted_at,
             detail: sizeText(entry.size) };
  }
  const doc = entry.document;
  return { kind: "document", id: doc.id, name: doc.filename || doc.id, deletedAt: entry.deleted_at,
           detail: [doc.category, doc.vendor, doc.date, doc.amount].filter(Boolean).join(" · ") };
}

// "812 bytes", "12.5 KB", "3.1 MB".
function sizeText(bytes) {
  if (!Number.isFinite(bytes)) return "";
  if (bytes < 1000) return bytes + (bytes === 1 ? " byte" : " bytes");
  const [value, unit] = bytes < 1e6 ? [bytes / 1e3, "KB"] : bytes < 1e9 ? [bytes / 1e6, "MB"] : [bytes / 1e9, "GB"];
  return value.toLocaleString("en", { maximumFractionDigits: 1 }) + " " + unit;
}

const kindText = { document: "Document", inbox: "Inbox file" };

// Puts the entry `id` back: a document into the archive, an inbox file
// into the inbox (under a free name when its own is taken), where it is
// taken again as any new file.
export async function restoreFromTrash(id) {
  try {
    const response = await api("/trash/" + encodeURIComponent(id) + "/restore",
                               { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    if (!response.ok) {
      showToast(await errorText(response));
    } else {
      const { restored_as: restoredAs } = await response.json();
      showToast(restoredAs === undefined ? "Restored." : "Restored “" + restoredAs + "” into the inbox.");
      await (restoredAs === undefined ? refreshList() : loadStatus());
    }
    if ($("trash-dialog").open) await loadTrash();
  } catch (error) {
    showToast("Cannot reach the Tessaly service: " + error.message);
  }
}

// Removes `entries` for good, one after another; says what could not be.
async function purge(entries) {
  try {
    for (const entry of entries) {
      const response = await api("/trash/" + encodeURIComponent(entry.id), { method: "DELETE" });
      if (!response.ok) showToast("“" + entry.name + "” was not deleted: " + await errorText(response));
    }
  } catch (error) {
    showToast("Cannot reach the Tessaly service: " + error.message);
  }
  await loadTrash();
}

// The names of `entries` as the question lists them: "scan-03.pdf (inbox file)".
function namesOf(entries) {
  return entries.map((entry) => entry.name + " (" + kindText[entry.kind].toLowerCase() + ")");
}

async function deleteForGood(entry) {
  const yes = await ask({
    title: "Delete “" + entry.name + "” for good?",
    text: "It cannot be restored afterwards.",
    names: namesOf([entry]),
    yes: "Delete for good",
  });
  if (yes) await purge([entry]);
}

async function emptyTrash() {
  const entries = state.trash;
  if (entries.length === 0) return;
  const count = entries.length + (entries.length === 1 ? " item" : " items");
  const yes = await ask({
    title: "Delete the " + count + " in the trash for good?",
    text: "None of them can be restored afterwards.",
    names: namesOf(entries),
    yes: "Empty trash",
  });
  if (yes) await purge(entries);
}

async function loadTrash() {
  try {
    const response = await api("/trash");
    if (!response.ok) throw new Error(await errorText(response));
    const body = await response.json();
    state.trash = (body.trash || []).map(trashEntry);
  } catch (error) {
    console.warn("loading the trash failed:", error.message);
  }
  renderTrash();
}

function renderTrash() {
  $("trash-empty").disabled = state.trash.length === 0;
  if (state.trash.length === 0) {
    $("trash-list").replaceChildren(el("li", { className: "empty", text: "The trash is empty." }));
    return;
  }
  $("trash-list").replaceChildren(...state.trash.map((entry) => {
    const restore = el("button", { className: "secondary", type: "button", text: "Restore",
                                   "aria-label": "Restore " + entry.name });
    restore.addEventListener("click", () => restoreFromTrash(entry.id));
    const remove = el("button", { className: "secondary danger", type: "button", text: "Delete for good",
                                  "aria-label": "Delete for good " + entry.name });
    remove.addEventListener("click", () => deleteForGood(entry));
    const removed = entry.deletedAt ? "removed " + dateTimeText(entry.deletedAt) : "";
    return el("li", { "data-id": entry.id, "data-kind": entry.kind },
      el("span", { className: "what" },
         el("span", { className: "kind", text: kindText[entry.kind] }),
         el("span", { className: "name", text: entry.name }),
         el("small", { text: [entry.detail, removed].filter(Boolean).join(" · ") })),
      el("span", { className: "buttons" }, restore, remove));
  }));
}

// ---- Wiring. ----------------------------------------------------------------------

$("trash-open").addEventListener("click", () => {
  $("trash-dialog").showModal();
  $("trash-title").focus();
  loadTrash();
});
$("trash-close").addEventListener("click", () => $("trash-dialog").close());
$("trash-empty").addEventListener("click", emptyTrash);
closeOnBackdrop($("trash-dialog"));
