/*
 * Builds an Error from an errno value: the strerror message, first letter lowered, after an
 * optional context.
 */
#include "base/error.h"

#include <cctype>
#include <cstring>

namespace vok {

Error Error::FromErrno(int err, std::string_view context) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  std::string text(context);
  // An empty context gives the bare message, with no colon before it.
  if (!text.empty()) text += ": ";
  text += msg;
  return Error(std::move(text), 0);
}

}  // namespace vok
