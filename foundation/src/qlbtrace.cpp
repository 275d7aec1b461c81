/*
 * Formats and writes trace records. Each record is a header built from the category's flags (name,
 * time, level, source location, process and thread), followed by a printf-style message. Records
 * are appended to the category's log file, which is opened and closed for each write, or go to the
 * debug output when the category has no file. CTrace logs function entry and exit, writing the
 * exit at level 3 when the error number is nonzero, and hex dumps go out sixteen bytes per line.
 */
#include "QLB30/qlbtrace.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "QLB30/qlbstr.h"

namespace QLB {

CTraceCategory qlbTraceGeneral(QLB_TRACE_FILENAME, 4, "TraceGeneral", nullptr);

// ---- character helpers -------------------------------------------------------------------

int ChTraitsEx<char>::FormatN(char* buffer, int limit, const char* format, va_list args)
{
    // A null or empty destination yields 0 without writing anything.
    if (buffer == nullptr || limit <= 0)
        return 0;
    if (format == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    const int wanted = std::vsnprintf(buffer, static_cast<size_t>(limit), format, args);
    if (wanted < 0) {
        buffer[0] = '\0';
        return 0;
    }
    // vsnprintf returns the untruncated length, so the count is clamped to what was stored: limit
    // 8 with 20 wanted gives 7.
    return wanted < limit ? wanted : limit - 1;
}

int ChTraitsEx<char>::FormatNP(char* buffer, int limit, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = FormatN(buffer, limit, format, args);
    va_end(args);
    return n;
}

size_t ChTraitsEx<char>::StringCat(char* buffer, size_t size, const char* text)
{
    if (buffer == nullptr || size == 0)
        return 0;
    // Bounding strnlen by size - 1 treats an unterminated buffer as full.
    size_t length = strnlen(buffer, size - 1);
    if (text == nullptr)
        return length;
    // Copies only what fits before the last byte, so the result stays terminated and text is cut
    // short when needed.
    const size_t add = strnlen(text, size - 1 - length);
    std::memcpy(buffer + length, text, add);
    length += add;
    buffer[length] = '\0';
    return length;
}

const char* ChTraitsEx<char>::SPathFindFileName(const char* path)
{
    if (path == nullptr)
        return nullptr;
    const char* slash = std::strrchr(path, '/');
    // Only '/' counts as a separator; a path without one is its own file name.
    return slash ? slash + 1 : path;
}

// The trace files live in a world-writable folder: never follow a link planted there, never
// block on a FIFO, and append only to a regular file of this user.
int ChTraitsEx<char>::SOpenFileAlways(const char* path)
{
    if (path == nullptr)
        return -1;
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat st;
    // The checks run on the open descriptor, so they apply to the object actually opened and not
    // just to the name.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -1;
    }
    return fd;
}

HRESULT FileTraitsTrace<char>::Append(const char* path, const void* data, size_t n) noexcept
{
    const int fd = ChTraitsEx<char>::SOpenFileAlways(path);
    if (fd < 0)
        return E_FAIL;
    const char* p = static_cast<const char*>(data);
    // write may store fewer bytes than asked, so the loop resumes after them and retries on EINTR;
    // any other error stops the loop, and the result is still S_OK.
    while (n > 0) {
        const ssize_t written = write(fd, p, n);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        p += written;
        n -= static_cast<size_t>(written);
    }
    close(fd);
    return S_OK;
}

// ---- records ------------------------------------------------------------------------------

int CTraceFileAndLineInfo::FormatHeadA(const CTraceCategory& category, uint32_t level, const char* path, int line,
                                       char* out) noexcept
{
    typedef ChTraitsEx<char> X;
    const uint32_t flags = category.m_dwFlags;
    const char* name = category.m_pszName ? category.m_pszName : "";
    int n = 0;
    out[0] = '\0';
    // Each piece is written at out + n with only the room left, and FormatNP's clamped count keeps
    // n below QLB_TRACE_HEAD_MAX.
    if (flags & QLB_TRACE_NAME)
        n += X::FormatNP(out + n, QLB_TRACE_HEAD_MAX - n, "[%s]", name);
    if (flags & QLB_TRACE_WIDENAME)
        n += X::FormatNP(out + n, QLB_TRACE_HEAD_MAX - n, "[%s]", name);
    if (flags & QLB_TRACE_TIME) {
        _SYSTEMTIME t;
        API::GetLocalTime(&t);
        // Only the day of month and the time are printed; milliseconds always show 000 because
        // GetLocalTime never sets them.
        n += X::FormatNP(out + n, QLB_TRACE_HEAD_MAX - n, "[%02d,%02d:%02d:%02d.%03d]", t.wDay, t.wHour, t.wMinute,
                         t.wSecond, t.wMilliseconds);
    }
    if (!(flags & QLB_TRACE_NOLEVEL))
        n += X::FormatNP(out + n, QLB_TRACE_HEAD_MAX - n, "[Level:%d]", static_cast<int>(level));
    if (path != nullptr) {
        if (flags & QLB_TRACE_SOURCE)
            n += X::FormatNP(out + n, QLB_TRACE_HEAD_MAX - n, "[%s(%d)]", path, line);
        else if (flags & QLB_TRACE_FILENAME)
            n += X::FormatNP(out + n, QLB_TRACE_HEAD_MAX - n, "[%s(%d)]", X::SPathFindFileName(path), line);
    }
    if (flags & QLB_TRACE_PROCESS)
        n += X::FormatNP(out + n, QLB_TRACE_HEAD_MAX - n, "[PID:%d][TID:%d]",
                         static_cast<int>(API::GetCurrentProcessId()), static_cast<int>(API::GetCurrentThreadId()));
    return n;
}

void CTraceFileAndLineInfo::TraceVA(const CTraceCategory& category, uint32_t level, const char* path, int line,
                                    const char* format, va_list args) noexcept
{
    // A category without a file has nowhere to write: skip the formatting.
    if (!category.WritesFile())
        return;
    // The header takes at most QLB_TRACE_HEAD_MAX - 1 bytes, which leaves QLB_TRACE_MESSAGE_MAX
    // bytes for the message and its terminator.
    char text[QLB_TRACE_HEAD_MAX + QLB_TRACE_MESSAGE_MAX];
    const int head = FormatHeadA(category, level, path, line, text);
    ChTraitsEx<char>::FormatN(text + head, QLB_TRACE_MESSAGE_MAX, format, args);
    TraceOutputA(category, text);
}

void CTraceFileAndLineInfo::TraceOutputA(const CTraceCategory& category, const char* text) noexcept
{
    if (category.WritesFile())
        FileTraitsTrace<char>::Append(category.m_pszLogFile, text, std::strlen(text));
    else
        ChTraitsEx<char>::SOutputDebugString(text);
}

void CTraceFileAndLineInfo::TraceHex(const CTraceCategory& category, const uint8_t* data, int n) noexcept
{
    // Only categories with a log file get dumps.
    if (data == nullptr || n <= 0 || !category.WritesFile())
        return;
    static const char digits[] = "0123456789ABCDEF";
    for (int at = 0; at < n; at += 16) {
        // One tab, three characters for each of up to 16 bytes, then a newline and a terminator:
        // 51 bytes.
        char line[1 + 16 * 3 + 2];
        int k = 0;
        line[k++] = '\t';
        for (int i = at; i < n && i < at + 16; ++i) {
            line[k++] = digits[data[i] >> 4];
            line[k++] = digits[data[i] & 0x0F];
            line[k++] = ' ';
        }
        line[k++] = '\n';
        line[k] = '\0';
        TraceOutputA(category, line);
    }
}

// ---- function tracer ----------------------------------------------------------------------

CTrace::~CTrace()
{
    if (m_pszFunction == nullptr)
        return;
    // A nonzero error number is written at level 3, whatever level Entry set.
    if (m_dwErrorNo != 0)
        Write(3, "<Function %s Leave> Error!!!=0x%0x(%d)\n\n", m_pszFunction, m_dwErrorNo,
              static_cast<int>(m_dwErrorNo));
    else
        Write(m_dwLevel, "<Function %s Leave> OK\n\n", m_pszFunction);
}

void CTrace::Entry(uint32_t level, const char* name) noexcept
{
    m_dwLevel = level;
    m_pszFunction = name;
    if (name != nullptr)
        Write(level, "<Function %s Entry>\n", name);
}

void CTrace::Write(uint32_t level, const char* format, ...) const noexcept
{
    // The level is checked before the va_list is started, so disabled levels cost no formatting.
    if (!m_pCategory->IsEnabled(level))
        return;
    va_list args;
    va_start(args, format);
    CTraceFileAndLineInfo::TraceVA(*m_pCategory, level, m_site.m_pszFileName, m_site.m_nLineNo, format, args);
    va_end(args);
}

void CTrace::operator()(const char* format, ...) const noexcept
{
    if (!m_pCategory->IsEnabled(m_dwLevel) || !m_pCategory->WritesFile())
        return;
    char text[QLB_TRACE_HEAD_MAX + QLB_TRACE_MESSAGE_MAX];
    const int head = m_site.FormatHeadA(*m_pCategory, m_dwLevel, text);
    va_list args;
    va_start(args, format);
    const int message = ChTraitsEx<char>::FormatN(text + head, QLB_TRACE_MESSAGE_MAX, format, args);
    va_end(args);
    // Header and message each stop at least one byte short of their limits, so the added newline
    // and terminator both stay inside text.
    text[head + message] = '\n';
    text[head + message + 1] = '\0';
    CTraceFileAndLineInfo::TraceOutputA(*m_pCategory, text);
}

void CTrace::WriteHex(uint32_t level, const char* title, const void* data, int n) const noexcept
{
    if (!m_pCategory->IsEnabled(level))
        return;
    // For lengths 1 to 16 the title line gets no newline, so the single hex line follows it; other
    // lengths start the dump on a new line.
    Write(level, "%s(0x%08X):%s", title ? title : "", static_cast<unsigned>(n), (n <= 0 || n > 16) ? "\n" : "");
    CTraceFileAndLineInfo::TraceHex(*m_pCategory, static_cast<const uint8_t*>(data), n);
}

}  // namespace QLB
