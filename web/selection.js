// Choosing documents in the list and acting on them at once: each row's box
// (a click, or a shift-click for every row between it and the last one
// clicked), "Select all N matches" for every match of the search, the action
// bar, and one Undo for the whole change (POST /docs/bulk).
import { $, el, searchParams, showToast, state } from "./state.js";
import { api, errorText } from "./api.js";
import { listChanged } from "./list.js";

// The most documents one change may take, as the service says.
const kMostAtOnce = 10000;

// What is chosen: the IDs, or every match of the search `search` (`all`).
const chosen = { ids: new Set(), all: false, last: "", search: "" };

function clear() {
  chosen.ids.clear();
  chosen.all = false;
  chosen.last = "";
}

// The box at the start of a row.
export function rowPicker(doc) {
  const box = el("input", { type: "checkbox", className: "pick", "data-id": doc.id,
                            "aria-label": "Select " + (doc.filename || doc.id) });
  box.checked = chosen.all || chosen.ids.has(doc.id);
  box.addEventListener("click", (event) => pick(doc.id, box.checked, event.shiftKey));
  return box;
}

function pick(id, on, range) {
  const shown = state.docs.map((doc) => doc.id);
  if (chosen.all) {
    // Leaving "all": what is loaded stays chosen, but for this row.
    chosen.all = false;
    chosen.ids = new Set(shown);
  }
  const from = shown.indexOf(chosen.last), to = shown.indexOf(id);
  const rows = range && from >= 0 && to >= 0 ? shown.slice(Math.min(from, to), Math.max(from, to) + 1) : [id];
  for (const row of rows) on ? chosen.ids.add(row) : chosen.ids.delete(row);
  chosen.last = id;
  renderSelection();
}

// The boxes and the bar as the choice stands; a new search chooses afresh.
export function renderSelection() {
  const search = searchParams(state.search).toString();
  if (search !== chosen.search) {
    chosen.search = search;
    clear();
  }
  for (const box of document.querySelectorAll("#list input.pick")) {
    box.checked = chosen.all || chosen.ids.has(box.dataset.id);
  }
  const count = chosen.all ? state.count : chosen.ids.size;
  $("bulk-bar").hidden = count === 0;
  $("bulk-count").textContent = count === 1 ? "1 selected" : count + " selected";
  const all = $("bulk-all");
  all.hidden = chosen.all || state.count <= chosen.ids.size || state.count > kMostAtOnce;
  all.textContent = "Select all " + state.count + " matches";
}

// The documents of the change, as the body names them.
function named() {
  if (!chosen.all) return { ids: [...chosen.ids] };
  const find = {};
  for (const [key, value] of searchParams(state.search)) {
    if (key === "sort" || key === "order") continue;
    find[key] = key in find ? [].concat(find[key], value) : value;
  }
  return { find };
}

async function send(body) {
  const response = await api("/docs/bulk", {
    method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
  });
  if (!response.ok) throw new Error(await errorText(response));
  return response.json();
}

// The change that takes `answer`'s change back: the trashed ones restored,
// the others given their fields as they were.
function undoOf(action, answer) {
  if (answer.changed === 0) return null;
  if (action === "delete") return { action: "restore", ids: answer.before.map((doc) => doc.id) };
  if (action === "restore") return { action: "delete", ids: answer.before.map((doc) => doc.id) };
  return { action: "set", docs: answer.before };
}

function documents(n) {
  return n === 1 ? "1 document" : n + " documents";
}

// Runs `action` on what is chosen, then says what it did, with Undo.
async function act(action, extra = {}) {
  const body = { ...named(), action, ...extra };
  try {
    const answer = await send(body);
    clear();
    renderSelection();
    listChanged();
    if (action === "analyze") {
      showToast(documents(answer.queued) + " queued to be analysed again.");
      return;
    }
    const said = action === "delete" ? documents(answer.changed) + " moved to Trash."
        : answer.changed === answer.count ? documents(answer.changed) + " changed."
        : answer.changed + " of " + documents(answer.count) + " changed.";
    const undo = undoOf(action, answer);
    showToast(said, undo && { label: "Undo", run: () => takeBack(undo) });
  } catch (error) {
    showToast(error.message);
  }
}

async function takeBack(undo) {
  try {
    await send(undo);
    listChanged();
    showToast("Undone: " + documents(undo.ids ? undo.ids.length : undo.docs.length) + " as they were.");
  } catch (error) {
    showToast(error.message);
  }
}

// The value typed into `input`, or nothing (with the input asking for one).
function typed(input) {
  const value = $(input).value.trim();
  if (!value) $(input).focus();
  return value;
}

$("bulk-all").addEventListener("click", () => {
  chosen.all = true;
  renderSelection();
});
$("bulk-clear").addEventListener("click", () => {
  clear();
  renderSelection();
});
$("bulk-set-category").addEventListener("click", () => {
  const category = typed("bulk-category");
  if (category) act("set_category", { category });
});
$("bulk-set-vendor").addEventListener("click", () => {
  const vendor = typed("bulk-vendor");
  if (vendor) act("set_vendor", { vendor });
});
$("bulk-add-tag").addEventListener("click", () => {
  const tag = typed("bulk-tag");
  if (tag) act("add_tags", { tags: [tag] });
});
$("bulk-remove-tag").addEventListener("click", () => {
  const tag = typed("bulk-tag");
  if (tag) act("remove_tags", { tags: [tag] });
});
$("bulk-analyze").addEventListener("click", () => act("analyze"));
$("bulk-delete").addEventListener("click", () => act("delete"));
