#pragma once
// A test suite whose tests share one loopback HTTPS server, started once for the suite and
// trusted by the program's HTTPS client through VORN_TEST_CA while each test runs.
#include <gtest/gtest.h>

#include <memory>

#include "support/https_server.h"
#include "unit/support.h"

namespace testing_support {

template <class Suite>
class HttpsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempDir>();
    server_ = std::make_unique<test_servers::HttpsServer>(folder_->path(), test_servers::HttpsServer::Options{});
  }
  static void TearDownTestSuite() {
    server_.reset();
    folder_.reset();
  }

  inline static std::unique_ptr<TempDir> folder_;
  inline static std::unique_ptr<test_servers::HttpsServer> server_;
  EnvVar ca_{"VORN_TEST_CA", server_->ca()};
};

}  // namespace testing_support
