// The set-up that the tests of the AI pipeline, the pipeline-step service and
// the experiments client share: a temporary APP_DIR whose settings chose the
// backend, a fake backend that TARVELO_API points at, and no proxy in the way.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "core/pipeline.h"
#include "lib/files.h"
#include "tests/support/fake_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tarvelo::test {

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TARVELO_APP_DIR", dir_.str());
    env_.set("TARVELO_API", backend_.base_url());
    for (const char* k : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env_.set(k, std::nullopt);
    pipeline::reload_api_base();
    // As a user of that backend has it: "custom" chosen in the settings.
    files::write_file_atomic(dir_.path() / "config.json", "{\"provider\": \"custom\"}");
  }

  // What the backend answers for the active experiments.
  void serve_experiments(const std::string& answer, int status = 200) {
    backend_.on("GET", "/v1/experiments/active", Reply::json(answer, status));
  }

  TempDir dir_;
  ScopedEnv env_;
  FakeServer backend_;
};

}  // namespace tarvelo::test
