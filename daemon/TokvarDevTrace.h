// The daemon's own trace category ("TraceDevSock"). It names no file, so its lines are formatted
// and written nowhere unless a build gives it one.
#ifndef ZANB_DAEMON_TOKVARDEVTRACE_H
#define ZANB_DAEMON_TOKVARDEVTRACE_H

#include "QLB30/qlbtrace.h"

QLB_DECLARE_TRACE_CATEGORY(g_DevSockTrace);

#endif  // ZANB_DAEMON_TOKVARDEVTRACE_H
