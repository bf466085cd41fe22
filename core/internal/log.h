// The one way the libraries and the engine write to the system log.
//
// VLOG(LOG_ERR, "Failed to open %s", path) logs "<file>:<line> Failed to open
// ..." with the caller's source file name and line; the format string is
// checked against its arguments at compile time. VLOG_FN uses the
// "<function>(<line>): " prefix, VLOG_FILE_FN "<file>:<line>(<function>) ",
// VLOG_RAW none.
#pragma once

#include <syslog.h>

extern "C" void VLIBCLogPrintf(int priority, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

#define VLOG(prio, fmt, ...) \
    VLIBCLogPrintf((prio), "%s:%d " fmt, __FILE_NAME__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define VLOG_FN(prio, fmt, ...) \
    VLIBCLogPrintf((prio), "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define VLOG_FILE_FN(prio, fmt, ...)                                  \
    VLIBCLogPrintf((prio), "%s:%d(%s) " fmt, __FILE_NAME__, __LINE__, \
                   __func__ __VA_OPT__(, ) __VA_ARGS__)

#define VLOG_RAW(prio, fmt, ...) VLIBCLogPrintf((prio), fmt __VA_OPT__(, ) __VA_ARGS__)
