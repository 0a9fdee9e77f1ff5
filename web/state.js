// The page's shared state and the helpers every view uses: the state object
// that the views show, building elements, the toast and dialogs' backdrops.
// It imports nothing, so it is ready before any view runs.

// The parts of a search, as /find and the page's URL name them: each once,
// but `tag`, a list of the tags that must all hold.
export const searchKeys = ["q", "category", "expense", "vendor", "vendor_is", "analysis", "from", "to", "sort", "order"];

export function emptySearch() {
  return { ...Object.fromEntries(searchKeys.map((key) => [key, ""])), tag: [] };
}

// The search as the parameters of /find and of the page's URL.
export function searchParams(search) {
  const params = new URLSearchParams();
  for (const key of searchKeys) if (search[key]) params.set(key, search[key]);
  for (const tag of search.tag) params.append("tag", tag);
  return params;
}

// A tag as matching compares it: folded, white space runs one space (an
// approximation of the service's folding, to tell tags apart on the page).
export function tagKey(tag) {
  return String(tag).normalize("NFKD").replace(/\p{M}/gu, "").toLowerCase().replace(/\s+/g, " ").trim();
}

export const state = {
  search: emptySearch(),  // what the list shows, as the URL holds it
  docs: [],             // the pages of matches loaded so far, in the search's order
  count: 0,             // how many documents match
  total: 0,             // how many documents the archive holds
  expenses: null,       // the matches' expense count and totals
  categories: [],       // categories of the matches, with counts
  tags: [],             // tags of the matches, with counts, the most frequent first
  loaded: false,
  loading: false,
  exhausted: false,     // every match is loaded
  searchedFor: "",      // the words the loaded snippets belong to
  uploads: [],          // batches, newest first: {unfolded, files: [{name, sent, total, outcome, ok, duplicate, id, status}]}
  status: null,         // what /status said last
  inboxBusy: null,      // the inbox files then waiting or being analysed
  open: null,           // the document shown in the dialog
  openETag: "",         // the version of it that the dialog shows
  editing: false,       // the dialog shows the edit form
  editBase: null,       // the version's fields that the form was filled from
  conflicts: {},        // fields typed over that were saved otherwise elsewhere meanwhile: their saved values
  busy: false,          // a change to the open document is under way
  trash: [],            // documents in the trash
  unreachable: false,   // the last request could not reach the service
  notice: "",           // a message about the last action, or ""
  token: localStorage.getItem("tessaly-token") || "",
  view: localStorage.getItem("tessaly-view") || "list",  // the list as "list" or "grid"
};

export const $ = (id) => document.getElementById(id);

// Builds an element with text content and attributes; never parses HTML.
export function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === "text") node.textContent = value;
    else if (key === "className") node.className = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

let toastTimer = 0;

// A short message at the bottom of the page, with an optional action; it
// goes after ten seconds.
export function showToast(text, action = null) {
  const toast = $("toast");
  toast.replaceChildren(text);
  if (action) {
    // Named for what it acts on: "Undo: Moved “power.pdf” to the trash."
    const button = el("button", { className: "secondary", type: "button", text: action.label,
                                  "aria-label": action.label + ": " + text });
    button.addEventListener("click", action.run);
    toast.append(button);
  }
  toast.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { toast.hidden = true; }, 10000);
}

// Whether the screen is wide; on a phone it is not.
export const wide = matchMedia("(min-width: 52.01rem)");

// `details` open on a wide screen and folded on a phone, where it opens on
// a tap; set again when the screen's width crosses over.
export function foldOnPhones(details) {
  details.open = wide.matches;
  wide.addEventListener("change", () => { details.open = wide.matches; });
}

// A click on the backdrop of `dialog` runs `close` (which closes it, unless
// told otherwise).
export function closeOnBackdrop(dialog, close = () => dialog.close()) {
  dialog.addEventListener("click", (event) => {
    if (event.target !== dialog) return;
    const box = dialog.getBoundingClientRect();
    const inside = event.clientX >= box.left && event.clientX <= box.right &&
                   event.clientY >= box.top && event.clientY <= box.bottom;
    if (!inside) close();
  });
}

// Asks a question in a dialog over everything else: `title`, a line of
// `text`, the `names` of what it is about, and two buttons, `yes` and `no`
// (which has the focus, so that Enter chooses it). Resolves with whether
// `yes` was chosen; Escape or a click beside the dialog is `no`.
export function ask({ title, text = "", names = [], yes, no = "Cancel" }) {
  const dialog = $("ask-dialog");
  $("ask-title").textContent = title;
  $("ask-text").textContent = text;
  $("ask-text").hidden = !text;
  $("ask-names").replaceChildren(...names.map((name) => el("li", { text: name })));
  $("ask-names").hidden = names.length === 0;
  $("ask-yes").textContent = yes;
  $("ask-no").textContent = no;
  dialog.returnValue = "";
  return new Promise((resolve) => {
    dialog.addEventListener("close", () => resolve(dialog.returnValue === "yes"), { once: true });
    dialog.showModal();
    $("ask-no").focus();
  });
}

closeOnBackdrop($("ask-dialog"));
