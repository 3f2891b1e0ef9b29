// The unit tests reach the shared test kit through this header.
#pragma once

#include "../support/kit.hpp"

namespace kwol::testing_support {

using namespace kwol::testkit;

// Polls pred until it holds or the limit passes.
template <class Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return eventually(pred, limit);
}

}  // namespace kwol::testing_support
