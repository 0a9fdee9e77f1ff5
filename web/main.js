// The page's start: every view wired up by its module, the expense ledger,
// the service's news (/events), and the first search, from the URL.
import { $, el, showToast, state } from "./state.js";
import { api, errorText, renderNotice } from "./api.js";
import { loadStatus } from "./inbox.js";
import { fromURL, listChanged, loadPage, renderList, showSearch } from "./list.js";
import { documentNews, showDocumentOf } from "./document.js";
import "./trash.js";
import "./upload.js";

async function downloadLedger() {
  try {
    const response = await api("/expenses.csv");
    if (response.status === 404) {
      showToast("No expenses yet: the ledger begins with the first expense archived.");
      return;
    }
    state.notice = response.ok ? "" : await errorText(response);
    renderNotice();
    if (!response.ok) return;
    const url = URL.createObjectURL(await response.blob());
    const link = el("a", { href: url, download: "expenses.csv" });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  } catch (error) {
    console.warn("ledger download failed:", error.message);
  }
}

$("ledger").addEventListener("click", downloadLedger);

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
