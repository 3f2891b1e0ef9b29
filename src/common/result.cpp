#include "common/result.hpp"

#include <cctype>
#include <cstring>

namespace kwol {

std::string systemMessage(int errnum) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the message, which may or may not be buf.
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error systemError(std::string_view operation, std::string_view path, int errnum) {
  std::string text;
  text.reserve(operation.size() + path.size() + 40);
  text.append(operation).append(" ").append(path).append(": ").append(systemMessage(errnum));
  return Error{std::move(text), errnum};
}

}  // namespace kwol
