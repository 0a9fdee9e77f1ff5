// The page's start: every view wired up by its module, the expense ledger,
// the service's news (/events), and the first search, from the URL.
import { $, el, showToast, state } from "./state.js";
import { api, errorText, renderNotice } from "./api.js";
import { loadStatus } from "./inbox.js";
import { fromURL, listChanged, loadPage, renderList, showSearch } from "./list.js";
import { documentNews, showDocumentOf } from "./document.js";
import "./trash.js";
import "./upload.js";

// Downloads `path` as `name` through api(), which adds the token; false
// when the service answered 404.
async function downloadThroughApi(path, name) {
  const response = await api(path);
  if (response.status === 404) return false;
  state.notice = response.ok ? "" : await errorText(response);
  renderNotice();
  if (!response.ok) return true;
  const url = URL.createObjectURL(await response.blob());
  const link = el("a", { href: url, download: name });
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return true;
}

async function downloadLedger() {
  try {
    if (!await downloadThroughApi("/expenses.csv", "expenses.csv")) {
      showToast("No expenses yet: the ledger begins with the first expense archived.");
    }
  } catch (error) {
    console.warn("ledger download failed:", error.message);
  }
}

$("ledger").addEventListener("click", downloadLedger);

// The export links download as they are, streamed to disk by the browser
// however large; only with a token, which a link cannot carry, do they go
// through api() (and the browser's memory).
for (const id of ["export-csv", "export-zip"]) {
  $(id).addEventListener("click", (event) => {
    if (!state.token) return;
    event.preventDefault();
    const link = event.currentTarget;
    downloadThroughApi(link.getAttribute("href"), link.download)
      .catch((error) => console.warn("export failed:", error.message));
  });
}

// The service tells of each change as it happens (/events): a document's
// news loads the list again, and the document if it is open; the inbox's
// news the status panel. An EventSource
// cannot send the token as a header, so it goes in the query. One that the
// service refused (a token not accepted, say) is tried again a little later,
// with the token as it is by then.
let events = null;
function listen() {
  events = new EventSource("/events" + (state.token ? "?token=" + encodeURIComponent(state.token) : ""));
  events.addEventListener("document", (event) => {
    listChanged();
    documentNews(JSON.parse(event.data));
  });
  events.addEventListener("status", () => loadStatus());
  // What happened while it was closed.
  events.addEventListener("open", () => loadStatus());
  events.addEventListener("error", () => {
    if (events.readyState === EventSource.CLOSED) setTimeout(listen, 3000);
  });
}
listen();

// While the stream is not open, the inbox is looked at every few seconds
// instead, as long as the page is in view; a file dropped into it shows
// there, and in the list once archived.
loadStatus();
setInterval(() => {
  if (!document.hidden && events.readyState !== EventSource.OPEN) loadStatus();
}, 3000);
document.addEventListener("visibilitychange", () => { if (!document.hidden) loadStatus(); });

// The server marks the page when it listens beyond loopback without a token.
$("exposed").hidden = !document.body.hasAttribute("data-open-to-network");
{
  const { search, doc } = fromURL();
  state.search = search;
  showSearch();
  renderList();
  loadPage({ reset: true }).then(() => { if (doc) showDocumentOf(doc); });
}
