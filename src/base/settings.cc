#include "base/settings.h"

namespace vok {

bool Debug = false;

}  // namespace vok
