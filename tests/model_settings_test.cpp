// The model settings read from the environment: which endpoint, model and
// key, in which form documents reach it, the warnings at start, and the
// values that end the start.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "tests/support/log_capture.h"

namespace tessaly {
namespace {

using processor::kFireworksURL;
using processor::kKimiModel;
using processor::RequestForm;
using Environment = std::map<std::string, std::string>;

Result<Config> Read(const Environment& env) {
  return ReadConfig([&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

const std::string kLocal = "http://127.0.0.1:8080/v1/chat/completions";
const std::string kMissingKey = "WARNING: FIREWORKS_API_KEY not set, using placeholder";

TEST(ModelSettingsTest, EndpointModelKeyAndForm) {
  struct Case {
    const char* name;
    Environment env;
    std::string url, model, key;
    RequestForm form;
    std::string analysis;
    bool setUp;
    std::vector<std::string> warnings;
    int maxPages = 8;
    bool sendPdf = false;
  };
  const std::string lanWarning =
      "Warning: TESSALY_MODEL_URL \"http://192.168.1.5:8000/v1/chat/completions\" is plain "
      "http:// to another machine: documents will cross the network unencrypted";
  const Case cases[] = {
      {"nothing set",
       {},
       std::string(kFireworksURL),
       std::string(kKimiModel),
       "MISSING_CREDENTIALS",
       RequestForm::kHosted,
       "",
       false,
       {kMissingKey}},
      {"the hosted model's key",
       {{"FIREWORKS_API_KEY", "fw-key"}},
       std::string(kFireworksURL),
       std::string(kKimiModel),
       "fw-key",
       RequestForm::kHosted,
       "",
       true,
       {}},
      {"the hosted URL named",
       {{"TESSALY_MODEL_URL", std::string(kFireworksURL)}, {"FIREWORKS_API_KEY", "fw-key"}},
       std::string(kFireworksURL),
       std::string(kKimiModel),
       "fw-key",
       RequestForm::kHosted,
       "",
       true,
       {}},
      {"another hosted model",
       {{"FIREWORKS_API_KEY", "fw-key"}, {"TESSALY_MODEL", "m2"}},
       std::string(kFireworksURL),
       "m2",
       "fw-key",
       RequestForm::kHosted,
       "m2",
       true,
       {}},
      // The Fireworks key never goes to another endpoint.
      {"a local server",
       {{"TESSALY_MODEL_URL", kLocal}, {"FIREWORKS_API_KEY", "fw-key"}},
       kLocal,
       std::string(kKimiModel),
       "",
       RequestForm::kCompatible,
       std::string(kKimiModel),
       true,
       {}},
      {"a local server with model, key, pages and PDFs",
       {{"TESSALY_MODEL_URL", kLocal},
        {"TESSALY_MODEL", "qwen2.5-vl"},
        {"TESSALY_MODEL_KEY", "local-key"},
        {"TESSALY_MODEL_PAGES", "3"},
        {"TESSALY_MODEL_INPUT", "pdf"}},
       kLocal,
       "qwen2.5-vl",
       "local-key",
       RequestForm::kCompatible,
       "qwen2.5-vl",
       true,
       {},
       3,
       true},
      {"images named",
       {{"TESSALY_MODEL_URL", kLocal}, {"TESSALY_MODEL_INPUT", "images"}},
       kLocal,
       std::string(kKimiModel),
       "",
       RequestForm::kCompatible,
       std::string(kKimiModel),
       true,
       {}},
      {"plain http across the network",
       {{"TESSALY_MODEL_URL", "http://192.168.1.5:8000/v1/chat/completions"}},
       "http://192.168.1.5:8000/v1/chat/completions",
       std::string(kKimiModel),
       "",
       RequestForm::kCompatible,
       std::string(kKimiModel),
       true,
       {lanWarning}},
      {"https across the network",
       {{"TESSALY_MODEL_URL", "https://llm.example.com/v1/chat"}},
       "https://llm.example.com/v1/chat",
       std::string(kKimiModel),
       "",
       RequestForm::kCompatible,
       std::string(kKimiModel),
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Result<Config> config = Read(c.env);
    ASSERT_TRUE(config) << config.error().text();
    const processor::KimiSettings& model = config->model;
    EXPECT_EQ(model.apiURL, c.url);
    EXPECT_EQ(model.model, c.model);
    EXPECT_EQ(model.apiKey, c.key);
    EXPECT_EQ(model.form, c.form);
    EXPECT_EQ(model.analysis, c.analysis);
    EXPECT_EQ(model.maxPages, c.maxPages);
    EXPECT_EQ(model.sendPdf, c.sendPdf);
    EXPECT_EQ(config->modelSetUp, c.setUp);
    EXPECT_EQ(logs.messages(), c.warnings);
  }
}

TEST(ModelSettingsTest, OnlyPlainHttpToAnotherMachineWarns) {
  struct Case {
    std::string url;
    bool warns;
  } cases[] = {
      {"http://localhost:11434/v1/chat/completions", false},
      {"http://LOCALHOST:1234/v1/chat/completions", false},
      {"http://llm.localhost/v1/chat/completions", false},
      {"http://127.0.0.2:8000/v1/chat/completions", false},
      {"http://[::1]:8000/v1/chat/completions", false},
      {"https://10.0.0.2/v1/chat/completions", false},
      {"http://10.0.0.2/v1/chat/completions", true},
      {"http://[fe80::1]:8000/v1/chat/completions", true},
      {"HTTP://gpu-box.lan:8000/v1/chat/completions", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    testing::LogCapture logs;
    ASSERT_TRUE(Read({{"TESSALY_MODEL_URL", c.url}}));
    EXPECT_EQ(logs.messages().size(), c.warns ? 1u : 0u);
  }
}

TEST(ModelSettingsTest, ValuesThatCannotBeReadEndTheStart) {
  struct Case {
    Environment env;
    std::string error;
  };
  const Case cases[] = {
      {{{"TESSALY_MODEL_URL", "ftp://10.0.0.2/v1"}},
       "Invalid TESSALY_MODEL_URL \"ftp://10.0.0.2/v1\": not an http:// or https:// URL"},
      {{{"TESSALY_MODEL_URL", "localhost:8080/v1/chat/completions"}},
       "Invalid TESSALY_MODEL_URL \"localhost:8080/v1/chat/completions\": not an http:// or "
       "https:// URL"},
      {{{"TESSALY_MODEL_URL", "http://"}},
       "Invalid TESSALY_MODEL_URL \"http://\": not a URL: No host part in the URL"},
      {{{"TESSALY_MODEL_URL", "http://host/a b"}},
       "Invalid TESSALY_MODEL_URL \"http://host/a b\": not a URL: it holds spaces or control "
       "characters"},
      {{{"TESSALY_MODEL_URL", "https://user:secret@llm.example.com/v1"}},
       "Invalid TESSALY_MODEL_URL \"https://user:secret@llm.example.com/v1\": a user name or "
       "password does not go in the URL: give the key in TESSALY_MODEL_KEY"},
      {{{"TESSALY_MODEL", "qwen\n"}},
       "Invalid TESSALY_MODEL \"qwen\\n\": it holds control characters"},
      {{{"TESSALY_MODEL_KEY", "abc\r\nX-Injected: 1"}},
       "Invalid TESSALY_MODEL_KEY \"(not shown)\": it holds spaces or control characters"},
      {{{"TESSALY_MODEL_PAGES", "0"}},
       "Invalid TESSALY_MODEL_PAGES \"0\": not a whole number from 1 to 50"},
      {{{"TESSALY_MODEL_PAGES", "8 pages"}},
       "Invalid TESSALY_MODEL_PAGES \"8 pages\": not a whole number from 1 to 50"},
      {{{"TESSALY_MODEL_INPUT", "PDF"}},
       "Invalid TESSALY_MODEL_INPUT \"PDF\": neither \"pdf\" nor \"images\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    testing::LogCapture logs;
    Result<Config> config = Read(c.env);
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text(), c.error);
  }
}

}  // namespace
}  // namespace tessaly
