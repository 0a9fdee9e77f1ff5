// The service's settings from its environment, read once by the entry and
// handed to RunService.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/request_origin.h"
#include "common/error.h"
#include "processor/document_date.h"
#include "processor/kimi_client.h"

namespace tessaly {

inline constexpr std::string_view kDefaultPort = "9900";

// One address to listen on, as read from "host:port".
struct ListenAddress {
  // Empty for every interface (IPv6 and IPv4), an IP address (an IPv6
  // address without its brackets), or a host name.
  std::string host;
  uint16_t port = 0;  // 0: a free port
  std::string text;   // as written: "127.0.0.1:9900", "[::1]:9900", ":9900"

  friend bool operator==(const ListenAddress&, const ListenAddress&) = default;
};

// Where the API server listens.
struct ListenSetting {
  // 127.0.0.1 and [::1] on port 9900 by default, else the one address
  // TESSALY_ADDR gives.
  std::vector<ListenAddress> addresses;
  // How the banners name it: "localhost:9900" by default, else TESSALY_ADDR.
  std::string shown;
  // Only loopback addresses: nobody else on the network can connect.
  bool loopbackOnly = true;
};

struct Config {
  // The data root: <HOME>/documents, "documents" in the working directory
  // when HOME is empty.
  std::string baseDir;
  // The model that documents are sent to. By default the hosted model, with
  // FIREWORKS_API_KEY as its key (when that is empty, a warning is logged and
  // the placeholder "MISSING_CREDENTIALS" is used); TESSALY_MODEL_URL names
  // another endpoint (which never gets FIREWORKS_API_KEY), TESSALY_MODEL the
  // model, TESSALY_MODEL_KEY the key, TESSALY_MODEL_PAGES and
  // TESSALY_MODEL_INPUT=pdf how PDFs reach another endpoint.
  processor::KimiSettings model;
  // Whether a model is set up: TESSALY_MODEL_URL or FIREWORKS_API_KEY is set.
  bool modelSetUp = false;
  ListenSetting listen;                 // TESSALY_ADDR
  std::string token;                    // TESSALY_TOKEN
  std::vector<api::WebOrigin> origins;  // TESSALY_ORIGINS
  std::vector<std::string> hosts;       // TESSALY_HOSTS
  // The analysis new papers get, TESSALY_ANALYSIS: empty for the model,
  // "builtin" for the built-in analysis (processor/builtin/).
  std::string analysis;
  // The languages the built-in analysis reads scans in, TESSALY_OCR_LANGS:
  // Tesseract's names joined by '+'.
  std::string ocrLanguages = "eng+deu+fra";
  // How many inbox files are analysed at once, TESSALY_WORKERS: 1 (one
  // after another) when unset or empty, at most kMaxWorkers.
  int workers = 1;
  // How document dates whose day and month can swap are read,
  // TESSALY_DATE_ORDER; when unset or empty, the order of the locale that
  // the first set of LC_ALL, LC_TIME and LANG names
  // (processor::DateOrderOfLocale).
  processor::DateOrder dateOrder = processor::DateOrder::kDayMonthYear;
  // The check of the stored copies against their hashes: a full pass once
  // every TESSALY_SCRUB_DAYS days (0 turns it off), reading at most
  // TESSALY_SCRUB_MBPS megabytes (10^6 bytes) a second.
  int scrubDays = 30;
  int scrubMBps = 20;
};

inline constexpr int kMaxWorkers = 64;
inline constexpr int kMaxScrubDays = 3650;
inline constexpr int kMaxScrubMBps = 100000;
inline constexpr int kMaxModelPages = 50;

// Reads "host:port" with a port from 0 to 65535 and a host that is empty
// (every interface), an IPv4 address, an IPv6 address in brackets, or a
// name. Fails with the reason ("missing port", "invalid port \"x\"", ...).
Result<ListenAddress> ParseHostPort(std::string_view addr);

// Reads TESSALY_ADDR's value: ParseHostPort's form with a port from 1, as
// the setting of that one address.
Result<ListenSetting> ParseListenAddress(std::string_view addr);

// The settings from `getenv` (a variable's value, nothing when unset; an
// empty value counts as unset). Fails with "Invalid TESSALY_ADDR \"<value>\":
// <reason>" and the like for a value that cannot be read (for
// TESSALY_WORKERS, anything but a whole number from 1 to kMaxWorkers; for
// TESSALY_SCRUB_DAYS, from 0 to kMaxScrubDays; for TESSALY_SCRUB_MBPS, from 1
// to kMaxScrubMBps; for
// TESSALY_ANALYSIS, anything but "builtin"; for TESSALY_OCR_LANGS, when it is
// set or the built-in analysis is chosen, languages whose Tesseract data is
// not installed; for TESSALY_DATE_ORDER, anything but dmy, mdy or ymd; for
// TESSALY_MODEL_URL, anything but an http:// or https:// URL with a host;
// TESSALY_MODEL_KEY's value is not shown); the texts escape control
// characters. The FIREWORKS_API_KEY warning is logged only when the hosted
// model reads new papers; a warning is logged for a plain http:// model URL
// whose host is not this machine.
Result<Config> ReadConfig(const std::function<std::optional<std::string>(const char*)>& getenv);

// ReadConfig over the process's environment.
Result<Config> ReadConfigFromEnvironment();

}  // namespace tessaly
