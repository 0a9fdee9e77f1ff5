// The inbox panel: what the service does with each file of the inbox
// (/status), with Retry, and Remove, which moves the file to the trash; on a
// phone folded into one line with its counts.
import { $, el, foldOnPhones, showToast, state } from "./state.js";
import { api, errorText } from "./api.js";
import { refreshList } from "./list.js";
import { restoreFromTrash } from "./trash.js";
import { dateTimeText, failureView, kNextStart } from "./words.js";

const waitingReasons = {
  being_written: "being written", waiting_for_stillness: "waiting until it holds still",
  looks_incomplete: "looks incomplete: waiting for the rest", empty: "empty: waiting for content",
  queued: "queued", next_start: kNextStart,
};

// The inbox as /status tells it; the list is loaded again when files have
// left it (archived, most likely) or the archive's size changed.
export async function loadStatus() {
  try {
    const response = await api("/status");
    if (!response.ok) return;
    const status = await response.json();
    const busy = new Set([...status.waiting, ...status.analysing].map((f) => f.name));
    let changed = [...(state.inboxBusy || [])].some((name) => !busy.has(name));
    state.inboxBusy = busy;
    state.status = status;
    renderStatus();
    // A file may have come and gone between two looks: the archive's size tells.
    if (!changed && state.loaded) {
      const whole = await api("/find?limit=0");
      changed = whole.ok && (await whole.json()).count !== state.total;
    }
    if (changed) refreshList();
  } catch (error) {
    console.warn("loading the status failed:", error.message);
  }
}

function renderStatus() {
  const status = state.status;
  const rows = [];
  // A file's row; `why` is text or elements, and each button is named for
  // the file it acts on ("Retry scan-03.pdf").
  const row = (kind, name, why, ...buttons) => {
    const li = el("li", { className: kind, "data-name": name },
      el("span", { className: "name", text: name }), el("span", { className: "why" }, ...[why].flat()));
    for (const b of buttons) b.setAttribute("aria-label", b.textContent + " " + name);
    if (buttons.length) li.append(el("span", { className: "buttons" }, ...buttons));
    rows.push(li);
  };
  const button = (text, run, danger = false) => {
    const b = el("button", { className: "secondary" + (danger ? " danger" : ""), type: "button", text });
    b.addEventListener("click", run);
    return b;
  };
  for (const f of status.analysing) row("analysing", f.name, "analysing since " + dateTimeText(f.since));
  for (const f of status.waiting) row("waiting", f.name, waitingReasons[f.reason] || f.reason);
  for (const f of status.failed) {
    const tries = f.tries + (f.tries === 1 ? " try" : " tries");
    const next = f.next_try === "at the next start" ? tries + ". " + kNextStart
        : tries + "; next try " + dateTimeText(f.next_try);
    row("failed", f.name, [failureView(f.reason), el("span", { className: "next", text: next })],
        button("Retry", () => inboxAction("POST", "/status/retry?name=" + encodeURIComponent(f.name))),
        button("Remove", () => removeFromInbox(f.name), true));
  }
  for (const f of status.refused) {
    row("refused", f.name, failureView(f.reason), button("Remove", () => removeFromInbox(f.name), true));
  }
  if (status.paused_until) {
    rows.unshift(el("li", { className: "waiting" }, el("span", { className: "why",
      text: "The analysis service asked to wait: nothing starts before " + dateTimeText(status.paused_until) + "." })));
  }
  $("inbox-files").replaceChildren(...rows);
  $("inbox-status").hidden = rows.length === 0;
  const counts = [[status.failed, "failed"], [status.refused, "refused"], [status.waiting, "waiting"],
                  [status.analysing, "analysing"]];
  $("inbox-counts").textContent = counts.filter(([files]) => files.length)
      .map(([files, what]) => files.length + " " + what).join(", ");
  $("retry-all").hidden = status.failed.length === 0;
  renderDamage(status.scrub);
}

// What the check of the stored copies found: the damaged documents, each
// linked, then the files that no document names.
function renderDamage(scrub) {
  const found = (scrub && scrub.damaged) || [];
  const unnamed = (problem) => problem.startsWith("unnamed_");
  const ids = [...new Set(found.filter((f) => !unnamed(f.problem)).map((f) => f.id))];
  const strays = found.filter((f) => unnamed(f.problem));
  const parts = [];
  if (ids.length) {
    parts.push(ids.length + (ids.length === 1 ? " document" : " documents") + " damaged: ");
    ids.forEach((id, i) => {
      if (i) parts.push(", ");
      parts.push(el("a", { href: "?doc=" + encodeURIComponent(id), text: id }));
    });
    parts.push(".");
  }
  if (strays.length) {
    parts.push((ids.length ? " " : "") + strays.length + (strays.length === 1 ? " file" : " files") +
               " that no document names: " + strays.map((f) => f.path).join(", ") + ".");
  }
  $("archive-damage").replaceChildren(...parts);
  $("archive-damage").hidden = parts.length === 0;
}

// Moves the inbox file `name` to the trash, with Undo.
async function removeFromInbox(name) {
  try {
    const response = await api("/inbox/" + encodeURIComponent(name), { method: "DELETE" });
    if (response.ok) {
      const { trash_id: trashId } = await response.json();
      showToast("“" + name + "” moved to Trash.", { label: "Undo", run: () => restoreFromTrash(trashId) });
    } else {
      showToast(await errorText(response));
    }
  } catch (error) {
    showToast("Cannot reach the Tessaly service: " + error.message);
  }
  await loadStatus();
}

async function inboxAction(method, path) {
  try {
    const response = await api(path, { method });
    if (!response.ok) showToast(await errorText(response));
  } catch (error) {
    showToast("Cannot reach the Tessaly service: " + error.message);
  }
  await loadStatus();
}

$("retry-all").addEventListener("click", () => inboxAction("POST", "/status/retry"));
foldOnPhones($("inbox-status"));
