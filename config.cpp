#include "config.h"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>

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
    const std::string_view entry = Trim(list.substr(0, comma));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return entries;
}

std::string Quoted(std::string_view value) { return "\"" + EscapeControl(value) + "\""; }

}  // namespace

Result<ListenAddress> ParseHostPort(std::string_view addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port");
  std::string_view host = addr.substr(0, colon);
  const std::string_view portText = addr.substr(colon + 1);
  unsigned port = 0;
  auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || error != std::errc() || end != portText.data() + portText.size() ||
      port > 65535) {
    return Fail("invalid port " + Quoted(portText));
  }
  if (host.starts_with('[') || host.ends_with(']')) {
    const bool bracketed = host.size() >= 2 && host.starts_with('[') && host.ends_with(']');
    const std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : "";
    boost::system::error_code ec;
    if (!inner.empty()) (void)boost::asio::ip::make_address_v6(std::string(inner), ec);
    if (inner.empty() || ec) return Fail("invalid IPv6 address " + Quoted(host));
    host = inner;
  } else if (host.find_first_of(":/ ") != std::string_view::npos) {
    return Fail("invalid host " + Quoted(host) + " (IPv6 addresses go in brackets)");
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(port), std::string(addr)};
}

Result<ListenSetting> ParseListenAddress(std::string_view addr) {
  Result<ListenAddress> address = ParseHostPort(addr);
  if (!address) return tessaly::unexpected(std::move(address.error()));
  if (address->port == 0) return Fail("invalid port " + Quoted(addr.substr(addr.rfind(':') + 1)));
  boost::system::error_code ec;
  const boost::asio::ip::address ip = boost::asio::ip::make_address(address->host, ec);
  const bool loopbackOnly = ec ? address->host == "localhost" : ip.is_loopback();
  return ListenSetting{{std::move(*address)}, std::string(addr), loopbackOnly};
}

Result<Config> ReadConfig(const std::function<std::optional<std::string>(const char*)>& getenv) {
  Config config;
  const std::string addr = getenv("TESSALY_ADDR").value_or("");
  if (addr.empty()) {
    const std::string port(kDefaultPort);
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
  for (std::string_view entry : ListEntries(origins)) {
    Result<api::WebOrigin> origin = api::ParseWebOrigin(entry);
    if (!origin) return Fail("Invalid TESSALY_ORIGINS " + Quoted(origins), origin.error());
    config.origins.push_back(std::move(*origin));
  }
  const std::string hosts = getenv("TESSALY_HOSTS").value_or("");
  for (std::string_view entry : ListEntries(hosts)) {
    if (!api::IsValidHost(entry) || entry.find(':') != std::string_view::npos) {
      return Fail("Invalid TESSALY_HOSTS " + Quoted(hosts),
                  Error("not a host name: " + Quoted(entry)));
    }
    config.hosts.push_back(api::SplitHost(entry).host);
  }
  if (const std::string workers = getenv("TESSALY_WORKERS").value_or(""); !workers.empty()) {
    const std::string_view text = workers;
    int count = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (error != std::errc() || end != text.data() + text.size() || count < 1 ||
        count > kMaxWorkers) {
      return Fail("Invalid TESSALY_WORKERS " + Quoted(text),
                  Error("not a whole number from 1 to " + std::to_string(kMaxWorkers)));
    }
    config.workers = count;
  }
  config.analysis = getenv("TESSALY_ANALYSIS").value_or("");
  if (!config.analysis.empty() && config.analysis != processor::builtin::kBuiltinName) {
    return Fail("Invalid TESSALY_ANALYSIS " + Quoted(config.analysis),
                Error("the only analysis that can be chosen is \"builtin\""));
  }
  const std::string languages = getenv("TESSALY_OCR_LANGS").value_or("");
  if (!languages.empty()) config.ocrLanguages = languages;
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
    for (const char* name : {"LC_ALL", "LC_TIME", "LANG"}) {
      locale = getenv(name).value_or("");
      if (!locale.empty()) break;
    }
    config.dateOrder = processor::DateOrderOfLocale(locale);
  }
  config.baseDir = JoinPath({getenv("HOME").value_or(""), "documents"});
  config.apiKey = getenv("FIREWORKS_API_KEY").value_or("");
  if (config.apiKey.empty() && config.analysis.empty()) {
    Log("WARNING: FIREWORKS_API_KEY not set, using placeholder");
    config.apiKey = "MISSING_CREDENTIALS";
  }
  return config;
}

Result<Config> ReadConfigFromEnvironment() {
  return ReadConfig([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace tessaly
