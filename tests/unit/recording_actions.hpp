// The recording actions that the loop's step and the registration walks act through in the
// unit tests: every log line (severity, text, argument), notification and watch change, in
// order; and the scratch directory they work in.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../support/kit.hpp"
#include "loop_actions.hpp"

namespace kwol {

class RecordingActions final : public LoopActions {
 public:
  void write(Severity s, std::string_view text, std::string_view arg,
             std::source_location) override {
    done.push_back(std::string(severityName(s)) + " " + std::string(text) + "|" + std::string(arg));
  }
  void notify(std::string_view label, std::string_view path) override {
    done.push_back("notify " + std::string(label) + "|" + std::string(path));
  }
  Status addWatch(std::string_view path, bool* isKnown) override {
    done.push_back("add " + std::string(path));
    if (isKnown) *isKnown = known.count(std::string(path)) > 0;
    if (onAdd) onAdd(std::string(path));
    auto it = refuse.find(std::string(path));
    if (it != refuse.end()) return Error{systemMessage(it->second), it->second};
    return Status::success();
  }
  Status removeWatch(std::string_view path) override {
    done.push_back("remove " + std::string(path));
    return Status::success();
  }
  Status removeWatchTree(std::string_view path) override {
    done.push_back("removeTree " + std::string(path));
    return Status::success();
  }

  ExcludeFilter* exclusions() const override { return filter; }

  std::vector<std::string> done;
  ExcludeFilter* filter = nullptr;
  std::map<std::string, int> refuse;  // path -> errno of a refused watch
  std::set<std::string> known;        // paths whose watch was there already
  std::function<void(const std::string&)> onAdd;
};

class Scratch : public testing::Test {
 protected:
  void touch(const std::string& p) { std::ofstream(dir + "/" + p).put('x'); }
  void mkdirs(const std::string& p) { std::filesystem::create_directories(dir + "/" + p); }
  testkit::TempDir tmp;
  std::string dir = tmp.path();
};

}  // namespace kwol
