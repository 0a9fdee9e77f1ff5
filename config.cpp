/*
 * Turns environment variables into one Config, through a lookup function so that the values need
 * not come from the real environment. ReadConfig takes the settings one after another, handing
 * each to a small parser, and the first value that cannot be read ends everything with an error
 * naming its variable. The choice of analysis is read before the OCR languages and the model,
 * because it decides whether the languages are checked and whether a missing model key is worth a
 * warning.
 */
#include "config.h"

#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "api/url.h"
#include "common/log.h"
#include "common/path.h"
#include "common/text.h"
#include "processor/builtin/builtin_analyzer.h"
#include "processor/builtin/page_reader.h"

namespace tessaly {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The non-empty entries of a comma-separated list, trimmed.
std::vector<std::string_view> ListEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    // With no comma left, npos makes substr take the whole rest. "a, ,b" gives "a" and "b", as the
    // middle entry trims to nothing. The entries are views, so the text behind `list` must outlive
    // them.
    const std::string_view entry = Trim(list.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

std::string Quoted(std::string_view value) { return "\"" + EscapeControl(value) + "\""; }

// A setting that is a whole number from `low` to `high`, kept in `value`
// (which holds its default) when it is set.
struct WholeSetting {
  const char* name;
  int low, high;
  // Points into the settings being filled, which must outlive this struct.
  int* value;
};

// Reads `setting` from `getenv` into its value; an unset or empty one keeps
// its default. Fails with "Invalid <name> \"<value>\": not a whole number
// from <low> to <high>".
Status ReadWholeSetting(const std::function<std::optional<std::string>(const char*)>& getenv,
                        const WholeSetting& setting) {
  const std::string text = getenv(setting.name).value_or("");
  if (text.empty()) return {};
  int n = 0;
  // from_chars skips no leading space and takes no '+', and the comparison with the end refuses
  // trailing text, so " 4", "+4" and "4x" all fail, as does a number too large for int. Parsing
  // into a local leaves the default untouched on failure.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size() || n < setting.low ||
      n > setting.high) {
    return Fail("Invalid " + std::string(setting.name) + " " + Quoted(text),
                Error("not a whole number from " + std::to_string(setting.low) + " to " +
                      std::to_string(setting.high)));
  }
  *setting.value = n;
  return {};
}

// The bytes are taken as unsigned: as signed chars, those of non-ASCII UTF-8 text would be
// negative and count as control characters.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Whether a URL's host, as libcurl gives it ("[::1]" for IPv6), is this
// machine: a loopback address, localhost or a name under .localhost.
bool IsLoopbackHost(std::string host) {
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading dot matters: "app.localhost" matches, "notlocalhost" does not.
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // make_address wants an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  // No name is looked up: any other host name fails to parse as an address and counts as another
  // machine, even if it would resolve to 127.0.0.1.
  return !ec && address.is_loopback();
}

// Reads a chat-completions endpoint's URL: an http:// or https:// URL with a
// host and without a user name or password. Gives whether it is plain http://
// to a host that is not this machine.
Result<bool> ReadModelURL(const std::string& url) {
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
    return Fail("not a URL: it holds spaces or control characters");
  }
  std::string lower = url.substr(0, 8);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
    return Fail("not an http:// or https:// URL");
  }
  std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
  if (!parsed) return Fail("cannot read URLs");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail("not a URL: " + std::string(curl_url_strerror(rc)));
  }
  // Each part as libcurl reads it; empty when the URL has none.
  auto part = [&parsed](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    // libcurl allocates the text it returns, so it is copied before being freed; curl_free accepts
    // null when there was none.
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
    curl_free(text);
    return value;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  if (part(CURLUPART_HOST).empty()) return Fail("the URL names no host");
  if (!part(CURLUPART_USER).empty() || !part(CURLUPART_PASSWORD).empty()) {
    return Fail(
        "a user name or password does not go in the URL: give the key in TESSALY_MODEL_KEY");
  }
  return scheme == "http" && !IsLoopbackHost(part(CURLUPART_HOST));
}

// The model settings from the environment.
// The placeholder key's warning is logged only when the hosted model
// `readsNewPapers`.
Result<processor::KimiSettings> ReadModel(
    const std::function<std::optional<std::string>(const char*)>& getenv, bool readsNewPapers,
    bool& setUp) {
  processor::KimiSettings model;
  const std::string url = getenv("TESSALY_MODEL_URL").value_or("");
  const std::string fireworksKey = getenv("FIREWORKS_API_KEY").value_or("");
  // TESSALY_MODEL or TESSALY_MODEL_KEY alone does not count as setting up a model.
  setUp = !url.empty() || !fireworksKey.empty();
  if (!url.empty()) {
    Result<bool> unencrypted = ReadModelURL(url);
    if (!unencrypted) return Fail("Invalid TESSALY_MODEL_URL " + Quoted(url), unencrypted.error());
    if (*unencrypted) {
      Log("Warning: TESSALY_MODEL_URL " + Quoted(url) +
          " is plain http:// to another machine: documents will cross the network unencrypted");
    }
    model.apiURL = url;
  }
  if (const std::string name = getenv("TESSALY_MODEL").value_or(""); !name.empty()) {
    if (HasControl(name)) {
      return Fail("Invalid TESSALY_MODEL " + Quoted(name), Error("it holds control characters"));
    }
    model.model = name;
  }
  // Must follow the reading of the URL. The comparison is by exact text, so the hosted URL given
  // in TESSALY_MODEL_URL still counts as hosted, while another spelling of it does not. The key,
  // the request form and the analysis name below depend on this.
  const bool hosted = model.apiURL == processor::kFireworksURL;
  if (Status pages =
          ReadWholeSetting(getenv, {"TESSALY_MODEL_PAGES", 1, kMaxModelPages, &model.maxPages});
      !pages) {
    return tessaly::unexpected(std::move(pages.error()));
  }
  if (const std::string input = getenv("TESSALY_MODEL_INPUT").value_or(""); !input.empty()) {
    if (input != "pdf" && input != "images") {
      return Fail("Invalid TESSALY_MODEL_INPUT " + Quoted(input),
                  Error("neither \"pdf\" nor \"images\""));
    }
    model.sendPdf = input == "pdf";
  }
  if (const std::string key = getenv("TESSALY_MODEL_KEY").value_or(""); !key.empty()) {
    // The key itself stays out of the log.
    if (std::any_of(key.begin(), key.end(),
                    [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) {
      return Fail("Invalid TESSALY_MODEL_KEY \"(not shown)\"",
                  Error("it holds spaces or control characters"));
    }
    // This key wins for the hosted model as well. Another endpoint without one keeps whatever key
    // KimiSettings starts with.
    model.apiKey = key;
  } else if (hosted) {
    // FIREWORKS_API_KEY goes to the hosted model alone.
    model.apiKey = fireworksKey;
    if (model.apiKey.empty()) {
      if (readsNewPapers) Log("WARNING: FIREWORKS_API_KEY not set, using placeholder");
      // A missing key is not an error: the placeholder goes in whether or not the warning was
      // logged.
      model.apiKey = "MISSING_CREDENTIALS";
    }
  }
  model.form = hosted ? processor::RequestForm::kHosted : processor::RequestForm::kCompatible;
  // Only the hosted endpoint with kKimiModel keeps the analysis name KimiSettings starts with;
  // every other pairing takes the model's name.
  if (!hosted || model.model != processor::kKimiModel) model.analysis = model.model;
  return model;
}

}  // namespace

Result<ListenAddress> ParseHostPort(std::string_view addr) {
  // The last colon separates the port, so "[::1]:9900" splits into "[::1]" and "9900".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port");
  std::string_view host = addr.substr(0, colon);
  const std::string_view portText = addr.substr(colon + 1);
  unsigned port = 0;
  // Being unsigned, the port cannot take a minus sign; "70000" parses but fails the upper bound.
  // Port 0 passes here and is refused by ParseListenAddress.
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return Fail("invalid port " + Quoted(portText));
  }
  if (host.starts_with('[') || host.ends_with(']')) {
    const bool bracketed = host.size() >= 2 && host.starts_with('[') && host.ends_with(']');
    // A single bracket is enough to get here, but only a matching pair yields an inner address;
    // "[::1" and "[]" both leave it empty and fail.
    const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : "";
    boost::system::error_code ec;
    if (!inner.empty()) (void)boost::asio::ip::make_address_v6(std::string(inner), ec);
    if (inner.empty() || ec) return Fail("invalid IPv6 address " + Quoted(host));
    host = inner;
  } else if (host.find_first_of(":/ ") != std::string_view::npos) {
    // Catches an IPv6 address without brackets: "::1:9900" splits at its last colon and leaves the
    // host "::1", which still holds colons.
    return Fail("invalid host " + Quoted(host) + " (IPv6 addresses go in brackets)");
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(port), std::string(addr)};
}

Result<ListenSetting> ParseListenAddress(std::string_view addr) {
  Result<ListenAddress> address = ParseHostPort(addr);
  if (!address) return tessaly::unexpected(std::move(address.error()));
  // ParseHostPort has succeeded, so a colon is certain to be found.
  if (address->port == 0) return Fail("invalid port " + Quoted(addr.substr(addr.rfind(':') + 1)));
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(address->host, ec);
  // An error means the host is a name or empty. Of these only the exact text "localhost" counts as
  // loopback; an empty host, which stands for every interface, does not.
  const bool loopbackOnly = ec ? address->host == "localhost" : ip.is_loopback();
  return ListenSetting{{std::move(*address)}, std::string(addr), loopbackOnly};
}

Result<Config> ReadConfig(const std::function<std::optional<std::string>(const char*)>& getenv) {
  Config config;
  const std::string addr = getenv("TESSALY_ADDR").value_or("");
  if (addr.empty()) {
    const std::string port(kDefaultPort);
    // Dereferenced without a check because both texts are fixed and well formed. Both loopback
    // families are listed since "localhost" may resolve to either.
    config.listen = {{*ParseHostPort("127.0.0.1:" + port), *ParseHostPort("[::1]:" + port)},
                     "localhost:" + port,
                     true};
  } else {
    Result<ListenSetting> listen = ParseListenAddress(addr);
    if (!listen) return Fail("Invalid TESSALY_ADDR " + Quoted(addr), listen.error());
    config.listen = std::move(*listen);
  }
  config.token = getenv("TESSALY_TOKEN").value_or("");

  const std::string origins = getenv("TESSALY_ORIGINS").value_or("");
  // The entries are views into `origins`, so it has to be a named string that lives through the
  // loop. One bad entry rejects the whole list.
  for (std::string_view entry : ListEntries(origins)) {
    Result<api::WebOrigin> origin = api::ParseWebOrigin(entry);
    if (!origin) return Fail("Invalid TESSALY_ORIGINS " + Quoted(origins), origin.error());
    config.origins.push_back(std::move(*origin));
  }
  const std::string hosts = getenv("TESSALY_HOSTS").value_or("");
  for (std::string_view entry : ListEntries(hosts)) {
    // The separate test for a colon keeps out ports and IPv6 addresses, so "name:8080" fails.
    if (!api::IsValidHost(entry) || entry.find(':') != std::string_view::npos) {
      return Fail("Invalid TESSALY_HOSTS " + Quoted(hosts),
                  Error("not a host name: " + Quoted(entry)));
    }
    config.hosts.push_back(api::SplitHost(entry).host);
  }
  // The table points into `config`, so each number lands there directly; a failure returns at once
  // and the half-filled settings are dropped.
  for (const WholeSetting& setting : {
           WholeSetting{"TESSALY_WORKERS", 1, kMaxWorkers, &config.workers},
           WholeSetting{"TESSALY_SCRUB_DAYS", 0, kMaxScrubDays, &config.scrubDays},
           WholeSetting{"TESSALY_SCRUB_MBPS", 1, kMaxScrubMBps, &config.scrubMBps},
       }) {
    if (Status read = ReadWholeSetting(getenv, setting); !read) {
      return tessaly::unexpected(std::move(read.error()));
    }
  }
  config.analysis = getenv("TESSALY_ANALYSIS").value_or("");
  if (!config.analysis.empty() && config.analysis != processor::builtin::kBuiltinName) {
    return Fail("Invalid TESSALY_ANALYSIS " + Quoted(config.analysis),
                Error("the only analysis that can be chosen is \"builtin\""));
  }
  const std::string languages = getenv("TESSALY_OCR_LANGS").value_or("");
  if (!languages.empty()) config.ocrLanguages = languages;
  // The default languages go unchecked while the model does the analysis, so a machine without
  // their Tesseract data can still start.
  if (!languages.empty() || !config.analysis.empty()) {
    if (Status installed = processor::builtin::CheckLanguages(config.ocrLanguages); !installed) {
      return Fail("Invalid TESSALY_OCR_LANGS " + Quoted(config.ocrLanguages), installed.error());
    }
  }
  if (const std::string order = getenv("TESSALY_DATE_ORDER").value_or(""); !order.empty()) {
    const std::optional<processor::DateOrder> parsed = processor::ParseDateOrder(order);
    if (!parsed) {
      return Fail("Invalid TESSALY_DATE_ORDER " + Quoted(order), Error("not dmy, mdy or ymd"));
    }
    config.dateOrder = *parsed;
  } else {
    // The locale's names as the C library takes them: the first one set.
    std::string locale;
    // With LC_ALL empty, LC_TIME "en_US.UTF-8" and LANG "de_DE.UTF-8", the loop stops at LC_TIME.
    // When none is set, DateOrderOfLocale gets an empty name.
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
      locale = getenv(name).value_or("");
      if (!locale.empty()) break;
    }
    config.dateOrder = processor::DateOrderOfLocale(locale);
  }
  config.baseDir = JoinPath({getenv("HOME").value_or(""), "documents"});
  // Choosing the built-in analysis only silences the missing-key warning; the model settings are
  // still read, and a bad one still fails.
  Result<processor::KimiSettings> model =
      ReadModel(getenv, /*readsNewPapers=*/config.analysis.empty(), config.modelSetUp);
  if (!model) return tessaly::unexpected(std::move(model.error()));
  config.model = std::move(*model);
  return config;
}

Result<Config> ReadConfigFromEnvironment() {
  return ReadConfig([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    // Building a std::string from a null pointer is undefined, so an unset variable has to be told
    // apart first.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace tessaly
