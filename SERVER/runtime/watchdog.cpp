// The watch dog thread. Its rounds (idle connections, flushing, statistics,
// alias reloads) come with the connection handling; for now it takes part in
// the start hand-shake and waits for the stop.
#include "runtime/watchdog.h"

#include "runtime/service.h"

void LoginWatchDogThread()
{
    if (!SvcThreadStartHandshake())
        return;
    SvcWaitForStop();
}
