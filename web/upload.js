// Uploads: files chosen or dropped, sent to /ingest one at a time, each
// with its progress and outcome.
import { $, el, foldOnPhones, state } from "./state.js";
import { authHeaders, tokenRefused } from "./api.js";
import { showDocumentOf } from "./document.js";
import { loadStatus } from "./inbox.js";
import { refreshList } from "./list.js";
import { failureView } from "./words.js";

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

function renderUploads() {
  const box = $("uploads-box");
  box.hidden = state.uploads.length === 0;
  $("uploads").replaceChildren(...state.uploads.map((upload) => {
    const bar = el("progress", { max: String(upload.total || 1), "aria-label": "Upload of " + upload.name });
    bar.value = upload.sent;
    if (upload.outcome !== null && !upload.ok) bar.className = "bad";
    return el("li", {}, el("span", { className: "name", text: upload.name }), bar, uploadStatus(upload));
  }));
  const running = state.uploads.filter((u) => u.outcome === null).length;
  const archived = state.uploads.filter((u) => u.ok && !u.duplicate).length;
  const duplicates = state.uploads.filter((u) => u.ok && u.duplicate).length;
  const failed = state.uploads.filter((u) => u.outcome !== null && !u.ok).length;
  $("uploads-summary").textContent = [
    running ? running + " uploading" : "", archived ? archived + " archived" : "",
    duplicates ? duplicates + " already archived" : "", failed ? failed + " failed" : "",
  ].filter(Boolean).join(", ");
}

// Sends one file to /ingest with progress events; resolves with the
// service's outcome: "processed" or its error text.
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

async function uploadFiles(files) {
  const batch = [...files].map((file) => ({ file, name: file.name, sent: 0, total: file.size, outcome: null, ok: false }));
  state.uploads = [...batch, ...state.uploads].slice(0, 30);
  renderUploads();
  for (const upload of batch) {
    for (;;) {
      const answer = await sendFile(upload.file, upload);
      if (answer.status === 401) { await tokenRefused(); continue; }
      upload.sent = upload.total;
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
