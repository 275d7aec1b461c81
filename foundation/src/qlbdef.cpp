/*
 * Small platform helpers built on POSIX calls: throwing the module exception, trimming trailing
 * blanks, and Windows-style queries for local time, process and thread ids and a millisecond
 * clock.
 */
#include "QLB30/qlbdef.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

namespace QLB {

void QlbThrow(HRESULT code)
{
    throw CQlbException(code);
}

namespace API {

size_t rspacetozero(uint8_t* field, size_t n)
{
    // Walks back from the end, zeroing blanks until it meets a non-blank, and returns the new
    // length; "AB  " with n 4 gives 2.
    while (n > 0 && field[n - 1] == ' ') {
        field[n - 1] = 0;
        --n;
    }
    return n;
}

void GetLocalTime(_SYSTEMTIME* t)
{
    const time_t now = time(nullptr);
    struct tm local;
    // On failure the whole structure is zeroed rather than left half filled.
    if (localtime_r(&now, &local) == nullptr) {
        memzero(t, sizeof(*t));
        return;
    }
    t->wYear = static_cast<uint16_t>(local.tm_year + 1900);
    t->wMonth = static_cast<uint16_t>(local.tm_mon + 1);
    t->wDayOfWeek = static_cast<uint16_t>(local.tm_wday);
    t->wDay = static_cast<uint16_t>(local.tm_mday);
    t->wHour = static_cast<uint16_t>(local.tm_hour);
    t->wMinute = static_cast<uint16_t>(local.tm_min);
    t->wSecond = static_cast<uint16_t>(local.tm_sec);
    // time() has one-second resolution, so milliseconds are always 0.
    t->wMilliseconds = 0;
}

unsigned long GetCurrentProcessId()
{
    return static_cast<unsigned long>(getpid());
}

unsigned long GetCurrentThreadId()
{
    return static_cast<unsigned long>(pthread_self());
}

int64_t MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC is unaffected by wall-clock changes, so differences of two results measure
    // elapsed time.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace API
}  // namespace QLB
