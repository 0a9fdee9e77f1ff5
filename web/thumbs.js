// Pictures of documents: thumbnails, fetched (with the token) once they come
// near the view, and pages for the document view. Each is shown from a blob:
// URL, let go once the image has decoded it; the browser's cache keeps the
// bytes, which never change. A thumbnail the service is still making (404
// with Retry-After) is asked for again after the pause it names.
import { el } from "./state.js";
import { api } from "./api.js";

const kAccept = { Accept: "image/webp,image/jpeg;q=0.8" };
const kMaxTries = 60;

// Shows the picture at `path` in `img`; false when there is none to show.
// The picture asked for last is the one shown: an answer that comes after
// `img` was asked to show another picture is dropped, so that a page asked
// for and then left (Next, Next) never covers the page that followed it.
export async function loadPicture(img, path, { tries = 0, signal } = {}) {
  img.dataset.wanted = path;
  const stillWanted = () => img.dataset.wanted === path && !signal?.aborted;
  let response;
  let blob;
  try {
    response = await api(path, { headers: kAccept, signal });
    if (response.ok) blob = await response.blob();
  } catch {
    return false;
  }
  if (!stillWanted()) return false;
  const retryAfter = Number(response.headers.get("Retry-After"));
  if (response.status === 404 && retryAfter > 0 && tries < kMaxTries) {
    await new Promise((resolve) => setTimeout(resolve, retryAfter * 1000));
    if (!img.isConnected || !stillWanted()) return false;
    return loadPicture(img, path, { tries: tries + 1, signal });
  }
  if (!response.ok) {
    img.classList.add("missing");
    return false;
  }
  const url = URL.createObjectURL(blob);
  img.addEventListener("load", () => URL.revokeObjectURL(url), { once: true });
  img.addEventListener("error", () => URL.revokeObjectURL(url), { once: true });
  img.src = url;
  img.classList.remove("missing");
  return true;
}

const nearView = new IntersectionObserver((entries) => {
  for (const entry of entries) {
    if (!entry.isIntersecting) continue;
    nearView.unobserve(entry.target);
    loadPicture(entry.target, "/thumb/" + encodeURIComponent(entry.target.dataset.id));
  }
}, { rootMargin: "400px" });

// The thumbnail of the document `id`, loaded once it comes near the view. It
// only illustrates the row beside it, which names the document.
export function thumbnail(id) {
  const img = el("img", { className: "thumb", alt: "", "data-id": id, width: "60", height: "80" });
  nearView.observe(img);
  return img;
}
