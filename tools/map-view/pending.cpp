// Commands whose implementation lands in its own file; each moves out of
// here when it does.
#include "commands.h"

namespace map_view {

int run_replay(int, char **) { return usage_error("replay: not built yet"); }
int run_check(int, char **) { return usage_error("check: not built yet"); }
int run_callers(int, char **) { return usage_error("callers: not built yet"); }
int run_timeline(int, char **) { return usage_error("timeline: not built yet"); }

} // namespace map_view
