/*
 * Defines the g_DevSockTrace category that its header declares, named "TraceDevSock" and with no
 * file.
 */
#include "TokvarDevTrace.h"

QLB_DEFINE_TRACE_CATEGORY(g_DevSockTrace, 0x30, 7, "TraceDevSock", nullptr);
