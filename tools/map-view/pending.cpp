// Commands whose implementation lands in its own file; each moves out of
// here when it does.
#include "commands.h"

namespace map_view {


} // namespace map_view
