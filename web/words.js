// What the page says to people rather than machines: the service's failure
// texts in plain words, times in the reader's own form, and a document's
// date as the paper has it when the service could not read it. Pure
// functions beside one builder of elements; the browser tests check them
// as tables.
import { el } from "./state.js";

// The service's failure texts, first match wins: a pattern, and the plain
// words for it (a function of the match where the words take part of it).
// A failure's text is a chain of prefixes ("Failed to process file:
// unsupported file type: .txt"): a pattern finds its part anywhere in it.
// The service's own text stays behind "Details".
const failureTexts = [
  [/analysis failed: API error (401|403)\b/, (m) => `The analysis service did not accept the API key (HTTP ${m[1]})`],
  [/analysis failed: API error 413\b/, () => "The analysis service refused the file as too large (HTTP 413)"],
  [/analysis failed: API error 429\b/, () => "The analysis service asked to slow down (HTTP 429)"],
  [/analysis failed: API error (408|504)\b/, (m) => `The analysis service took too long to answer (HTTP ${m[1]})`],
  [/analysis failed: API error (5\d\d)\b/, (m) => `The analysis service had a problem of its own (HTTP ${m[1]})`],
  [/analysis failed: API error (\d{3})\b/, (m) => `The analysis service refused the request (HTTP ${m[1]})`],
  [/analysis failed: .*(timed out|timeout was reached)/i, () => "The analysis service did not answer in time"],
  [/analysis failed: .*(resolve|connect|refused|unreachable|network)/i, () => "The analysis service could not be reached"],
  [/analysis failed: json|could not be parsed/, () => "The analysis service's answer could not be read"],
  [/analysis failed/, () => "The analysis failed"],
  [/(?:^|: )unsupported file type: no extension/, () => "The file has no extension: Tessaly takes PDF, PNG, JPEG, HEIC, TIFF and WebP files"],
  [/(?:^|: )unsupported file type: (\S+)/, (m) => `Tessaly does not take ${m[1]} files, only PDF, PNG, JPEG, HEIC, TIFF and WebP`],
  [/(?:^|: )(file is empty|empty file)/i, () => "The file is empty"],
  [/(?:^|: )failed to read file/, () => "The file could not be read"],
  [/(?:^|: )failed to store/, () => "The file could not be stored in the archive"],
  [/(?:^|: )failed to write record/, () => "The document's record could not be written"],
  [/already belongs to a different content/, () => "Another document in the archive has this file's ID"],
  [/body too large|message too large/i, () => "The file is larger than the service accepts"],
];

// `text`, a failure as the service words it, as { plain, detail }: plain
// words for a person, and the service's own text to show behind "Details"
// ("" when the plain words are the text itself).
export function plainFailure(text) {
  const raw = String(text ?? "").trim();
  for (const [pattern, words] of failureTexts) {
    const match = raw.match(pattern);
    if (match) return { plain: words(match), detail: raw };
  }
  return { plain: raw, detail: "" };
}

// The plain words of the failure `text`, with the service's text behind a
// "Details" toggle.
export function failureView(text, className = "failure") {
  const { plain, detail } = plainFailure(text);
  const view = el("span", { className }, el("span", { className: "plain", text: plain }));
  if (detail) {
    view.append(" ", el("details", { className: "detail" },
      el("summary", { text: "Details" }), el("code", { text: detail })));
  }
  return view;
}

// Said of a file that waits for the service's next start.
export const kNextStart = "Will be tried again when the service restarts, or now with Retry";

const timeFormat = new Intl.DateTimeFormat(undefined, {
  day: "numeric", month: "short", year: "numeric", hour: "2-digit", minute: "2-digit",
});

// An RFC 3339 time as the reader's local date and time to the minute,
// "21 Dec 2026, 22:10" in British English; text that is no time as it is.
export function dateTimeText(text) {
  const t = Date.parse(text);
  return Number.isNaN(t) ? String(text ?? "") : timeFormat.format(new Date(t));
}

// A document's date for the list as { text, kind }: the date the service
// read (`document_date`, kind "read"), else the date as the paper gives it,
// which the service could not read for certain ("written"), else "no date"
// ("none").
export function documentDateText(doc) {
  if (doc.document_date) return { text: doc.document_date, kind: "read" };
  const written = String(doc.date ?? "").trim();
  return written ? { text: written, kind: "written" } : { text: "no date", kind: "none" };
}

// Which analysis read a document, from its optional `analysis`: none for the
// hosted default model, "builtin" for the analysis on this machine, else the
// name of the model that read it.
export function analysisText(analysis) {
  if (!analysis) return "the hosted model";
  if (analysis === "builtin") return "the built-in analysis, on this machine";
  return `the model ${analysis}`;
}
