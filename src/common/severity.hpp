// The severity of a log line: a smaller number is more severe. The daemon writes changes at
// ALRT, failures at EROR, doubts at WARN and what it watches at INFO.
#pragma once

namespace kwol {

enum class Severity : int {
  Emer = 0,
  Alrt = 1,
  Crit = 2,
  Eror = 3,
  Warn = 4,
  Info = 5,
  Debg = 6,
  Trac = 7,
};

}  // namespace kwol
