/*
 * Raises the soft open-file limit to the hard one. It returns 0 when the limit cannot be read, and
 * keeps the old soft limit when setrlimit refuses. An unlimited soft limit is returned as ~0.
 */
#include "TamberloMac/Playback/OpenFileLimit.h"

#include <sys/resource.h>

namespace tamberlo {

unsigned long raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? ~0ul : (unsigned long)limit.rlim_cur;
}

}  // namespace tamberlo
