// The trash: what was deleted, to restore or delete for good.
import { $, closeOnBackdrop, el, showToast, state } from "./state.js";
import { api, errorText } from "./api.js";
import { refreshList } from "./list.js";

export async function restoreFromTrash(id) {
  try {
    const response = await api("/trash/" + encodeURIComponent(id) + "/restore",
                               { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    showToast(response.ok ? "Restored." : await errorText(response));
    if (response.ok) await refreshList();
    if ($("trash-dialog").open) await loadTrash();
  } catch (error) {
    showToast("Cannot reach the Tessaly service: " + error.message);
  }
}

async function deleteForGood(id) {
  try {
    const response = await api("/trash/" + encodeURIComponent(id), { method: "DELETE" });
    if (!response.ok) showToast(await errorText(response));
    await loadTrash();
  } catch (error) {
    showToast("Cannot reach the Tessaly service: " + error.message);
  }
}

async function emptyTrash() {
  if (state.trash.length === 0) return;
  if (!confirm("Delete the " + state.trash.length + " documents in the trash for good?")) return;
  for (const doc of state.trash) await deleteForGood(doc.id);
}

async function loadTrash() {
  try {
    const response = await api("/trash");
    if (!response.ok) throw new Error(await errorText(response));
    const body = await response.json();
    state.trash = (body.trash || []).map((entry) => ({ ...entry.document, deleted_at: entry.deleted_at }));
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
  $("trash-list").replaceChildren(...state.trash.map((doc) => {
    const name = doc.filename || doc.id;
    const restore = el("button", { className: "secondary", type: "button", text: "Restore", "aria-label": "Restore " + name });
    restore.addEventListener("click", () => restoreFromTrash(doc.id));
    const purge = el("button", { className: "secondary danger", type: "button", text: "Delete for good",
                                 "aria-label": "Delete for good " + name });
    purge.addEventListener("click", () => deleteForGood(doc.id));
    return el("li", { "data-id": doc.id },
      el("span", { className: "what", text: doc.filename || doc.id },
         el("small", { text: [doc.category, doc.vendor, doc.date, doc.amount].filter(Boolean).join(" · ") })),
      el("span", { className: "buttons" }, restore, purge));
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
