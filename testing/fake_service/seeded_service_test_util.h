#pragma once
// The skeleton the service fixtures of the layers share: a fake service started for each test and
// seeded with the fixture's repositories. Each layer's fixture adds its own clients on top.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "fake_service.h"

namespace kivo::fake::testing {

class SeededServiceTest : public ::testing::Test {
 protected:
  // `fixture`: the repositories to seed (FakeService::seed_fixture); `api_key`: the key of the
  // organisations that name none.
  SeededServiceTest(std::string fixture, std::string api_key)
      : fixture_(std::move(fixture)), api_key_(std::move(api_key)) {}

  void SetUp() override { start_service({}); }

  // Starts the service with `options` and seeds it; `repo_` is the first repository seeded and
  // the journal starts empty.
  void start_service(FakeServiceOptions options) {
    auto service = FakeService::start(std::move(options));
    ASSERT_TRUE(service.ok()) << service.error().message;
    fake_ = std::move(service).value();
    auto seeded = fake_->seed_fixture(fixture_, api_key_);
    ASSERT_TRUE(seeded.ok()) << seeded.error().message;
    repo_ = seeded->front();
    fake_->control().clear_journal();
  }

  Control& control() { return fake_->control(); }

  const std::string fixture_;
  const std::string api_key_;
  std::unique_ptr<FakeService> fake_;
  SeededRepo repo_;
};

}  // namespace kivo::fake::testing
