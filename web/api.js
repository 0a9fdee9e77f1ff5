// Talking to the service: api(), the one fetch wrapper, which adds the token
// and turns a 401 into the token prompt, and the notice that says when the
// service cannot be reached.
import { $, el, state } from "./state.js";
import { loadPage } from "./list.js";

let tokenPrompt = null;  // the pending prompt, shared by every caller

// Asks for the token until one is given; resolves once it is saved.
function askForToken(reason) {
  if (!tokenPrompt) {
    tokenPrompt = new Promise((resolve) => {
      $("token-reason").textContent = reason;
      $("token-input").value = "";
      const dialog = $("token-dialog");
      dialog.addEventListener("close", function done() {
        const token = $("token-input").value.trim();
        if (!token) { dialog.showModal(); return; }
        dialog.removeEventListener("close", done);
        state.token = token;
        localStorage.setItem("tessaly-token", token);
        tokenPrompt = null;
        resolve();
      });
      dialog.showModal();
    });
  }
  return tokenPrompt;
}

export function authHeaders() {
  return state.token ? { Authorization: "Bearer " + state.token } : {};
}

// Called on a 401: forgets the token and waits for a new one.
export function tokenRefused() {
  const hadToken = state.token !== "";
  state.token = "";
  localStorage.removeItem("tessaly-token");
  return askForToken(hadToken ? "That token was not accepted. Enter the service's access token."
                              : "This Tessaly service asks for its access token.");
}

// fetch for this service: adds the token, asks for one on a 401 and tries
// again, and records whether the service could be reached at all.
export async function api(path, options = {}) {
  for (;;) {
    let response;
    try {
      response = await fetch(path, { ...options, headers: { ...options.headers, ...authHeaders() } });
    } catch (error) {
      if (error.name === "AbortError") throw error;  // the page itself called it off
      state.unreachable = true;
      renderNotice();
      throw error;
    }
    if (state.unreachable) { state.unreachable = false; renderNotice(); }
    if (response.status !== 401) return response;
    await tokenRefused();
  }
}

export async function errorText(response) {
  const text = (await response.text()).trim();
  return text || response.status + " " + response.statusText;
}

// The notice above the list: the service out of reach, with Try again, or
// state.notice.
export function renderNotice() {
  const notice = $("notice");
  notice.replaceChildren();
  notice.hidden = !state.unreachable && !state.notice;
  if (!state.unreachable) {
    notice.textContent = state.notice;
    return;
  }
  const retry = el("button", { className: "secondary", type: "button", text: "Try again" });
  retry.addEventListener("click", () => loadPage({ reset: true }));
  notice.append("Cannot reach the Tessaly service at " + location.host + ". Is it running?", retry);
}
