// Uploads: the files chosen or dropped at once are a batch, sent to /ingest
// one at a time; each file has its line with its progress and outcome, and
// the batch its counts.
import { $, el, foldOnPhones, state } from "./state.js";
import { authHeaders, tokenRefused } from "./api.js";
import { showDocumentOf } from "./document.js";
import { loadStatus } from "./inbox.js";
import { refreshList } from "./list.js";
import { failureView } from "./words.js";

// How many lines of a batch show before the rest folds behind "and N more".
const kFoldAfter = 10;
// How many batches the panel keeps, the newest first.
const kBatchesKept = 10;

// Whether a failed upload may pass when sent again: it did not reach the
// service, or a gateway in between could not reach it.
function mayPassAgain(upload) {
  return [0, 502, 503, 504].includes(upload.status);
}

function failed(upload) {
  return upload.outcome !== null && !upload.ok;
}

// "40 files: 38 archived, 1 already in the archive, 1 failed", with "N to
// go" while some are still on their way.
function batchCount(batch) {
  const count = (test) => batch.files.filter(test).length;
  const parts = [
    [count((u) => u.ok && !u.duplicate), "archived"],
    [count((u) => u.ok && u.duplicate), "already in the archive"],
    [count(failed), "failed"],
    [count((u) => u.outcome === null), "to go"],
  ].filter(([n]) => n > 0).map(([n, what]) => n + " " + what);
  const files = batch.files.length + (batch.files.length === 1 ? " file" : " files");
  return files + ": " + parts.join(", ");
}

// What an upload shows while it runs and once it has ended.
function uploadStatus(upload) {
  if (upload.outcome === null) {
    const sentAll = upload.sent > 0 && upload.sent >= upload.total;
    return el("span", { className: "outcome", text: sentAll ? "analysing…" : upload.sent ? "sending…" : "waiting" });
  }
  const outcome = el("span", { className: "outcome " + (upload.ok ? "good" : "bad") });
  if (!upload.ok) {
    outcome.append(failureView(upload.outcome));
    return outcome;
  }
  const link = el("a", { href: "?doc=" + encodeURIComponent(upload.id), text: upload.duplicate ? "open it" : "open" });
  link.addEventListener("click", (event) => {
    event.preventDefault();
    showDocumentOf(upload.id);
  });
  outcome.append(upload.duplicate ? "already in the archive · " : "archived · ", link);
  return outcome;
}

function uploadLine(upload) {
  const bar = el("progress", { max: String(upload.total || 1), "aria-label": "Upload of " + upload.name });
  bar.value = upload.sent;
  if (failed(upload)) bar.className = "bad";
  return el("li", { className: "file", "data-name": upload.name },
            el("span", { className: "name", text: upload.name }), bar, uploadStatus(upload));
}

// A batch: its counts (but for the newest batch's, which the panel's
// summary says), a button that sends again what may pass, and a line per
// file, the failures first; past kFoldAfter lines the rest fold.
function batchView(batch, index) {
  const view = el("li", { className: "batch" });
  if (index > 0) view.append(el("p", { className: "count", text: batchCount(batch) }));
  const again = batch.files.filter((u) => failed(u) && mayPassAgain(u));
  if (again.length) {
    const button = el("button", { className: "secondary", type: "button", text: "Send again",
      "aria-label": "Send again the " + (again.length === 1 ? "file" : again.length + " files") + " that did not arrive" });
    button.addEventListener("click", () => sendAll(batch, again));
    view.append(el("p", { className: "again" }, button));
  }
  const ordered = [...batch.files.filter(failed), ...batch.files.filter((u) => !failed(u))];
  const shown = batch.unfolded ? ordered : ordered.slice(0, kFoldAfter);
  view.append(el("ul", { className: "files" }, ...shown.map(uploadLine)));
  const folded = ordered.length - kFoldAfter;
  if (folded > 0) {
    const toggle = el("button", { className: "link", type: "button", "aria-expanded": String(batch.unfolded),
                                  text: batch.unfolded ? "Show fewer" : "and " + folded + " more" });
    toggle.addEventListener("click", () => {
      batch.unfolded = !batch.unfolded;
      renderUploads();
    });
    view.append(toggle);
  }
  return view;
}

function renderUploads() {
  $("uploads-box").hidden = state.uploads.length === 0;
  $("uploads").replaceChildren(...state.uploads.map(batchView));
  $("uploads-summary").textContent = state.uploads.length ? batchCount(state.uploads[0]) : "";
}

// Sends one file to /ingest with progress events; resolves with the
// answer's status (0 when none came), text and outcome.
function sendFile(file, upload) {
  return new Promise((resolve) => {
    const xhr = new XMLHttpRequest();
    xhr.open("POST", "/ingest");
    for (const [name, value] of Object.entries(authHeaders())) xhr.setRequestHeader(name, value);
    xhr.upload.addEventListener("progress", (event) => {
      upload.sent = event.loaded;
      upload.total = event.total || file.size;
      renderUploads();
    });
    xhr.addEventListener("load", () => resolve({
      status: xhr.status, text: xhr.responseText,
      location: xhr.getResponseHeader("Location") || "", outcome: xhr.getResponseHeader("Tessaly-Outcome") || "",
    }));
    xhr.addEventListener("error", () => resolve({ status: 0, text: "" }));
    const form = new FormData();
    form.append("file", file, file.name);
    xhr.send(form);
  });
}

// Sends `uploads` of `batch` one after another, each from the start.
async function sendAll(batch, uploads) {
  for (const upload of uploads) Object.assign(upload, { sent: 0, outcome: null, ok: false, status: null });
  renderUploads();
  for (const upload of uploads) {
    for (;;) {
      const answer = await sendFile(upload.file, upload);
      if (answer.status === 401) { await tokenRefused(); continue; }
      upload.sent = upload.total;
      upload.status = answer.status;
      if (answer.status === 0) {
        upload.outcome = "Cannot reach the service";
      } else if (answer.status >= 200 && answer.status < 300) {
        upload.outcome = answer.outcome || "archived";
        upload.ok = true;
        upload.duplicate = answer.outcome === "duplicate";
        upload.id = answer.location.replace(/^\/doc\//, "");
      } else {
        upload.outcome = answer.text.trim() || "HTTP " + answer.status;
      }
      break;
    }
    renderUploads();
  }
  await refreshList();
  await loadStatus();
}

// A new batch of the files chosen or dropped at once.
function uploadFiles(files) {
  const batch = { unfolded: false, files: [...files].map((file) => ({ file, name: file.name, total: file.size })) };
  state.uploads = [batch, ...state.uploads].slice(0, kBatchesKept);
  return sendAll(batch, batch.files);
}

// ---- Wiring. ----------------------------------------------------------------------

// Files chosen, or a photo taken with the camera (offered on phones).
for (const id of ["picker", "camera"]) {
  $(id).addEventListener("change", (event) => {
    if (event.target.files.length) uploadFiles(event.target.files);
    event.target.value = "";
  });
}
const drop = $("drop");
for (const name of ["dragenter", "dragover"]) {
  drop.addEventListener(name, (event) => { event.preventDefault(); drop.classList.add("over"); });
}
for (const name of ["dragleave", "drop"]) {
  drop.addEventListener(name, () => drop.classList.remove("over"));
}
drop.addEventListener("drop", (event) => {
  event.preventDefault();
  if (event.dataTransfer.files.length) uploadFiles(event.dataTransfer.files);
});
// A file dropped beside the drop zone is not opened in place of the page.
window.addEventListener("dragover", (event) => event.preventDefault());
window.addEventListener("drop", (event) => event.preventDefault());

// On a wide screen the uploads are listed; on a phone they fold into their
// summary, so that the documents stay in view.
foldOnPhones($("uploads-box"));
