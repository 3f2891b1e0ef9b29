#include "log/console_sink.hpp"

#include "common/output.hpp"

namespace kwol {

void ConsoleSink::write(std::string_view record, Severity s) {
  if (static_cast<int>(s) > threshold_) return;
  writeLocked(fd_, record);  // a full or closed standard output is ignored
}

}  // namespace kwol
