#include "base/settings.h"

namespace vok {

bool Debug = false;
std::string BinDir;
std::string CacheDir;

}  // namespace vok
