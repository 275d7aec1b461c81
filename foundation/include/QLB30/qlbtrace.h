// Diagnostic trace: named categories, one-line records with a configurable head, a function
// tracer and hex dumps. Only a category that names a log file writes anything.
//
// A module declares its own categories once, constant-initialised, in one of its sources:
//     QLB_DEFINE_TRACE_CATEGORY(g_TokenTrace, 0x14, 5, "TOKEN", nullptr);
// and where others need it:   QLB_DECLARE_TRACE_CATEGORY(g_TokenTrace);
// Records:                     QLB_TRACE(g_TokenTrace, 5, "opened slot %u\n", slot);
// Function entry and leave:    QLB_TRACE_FUNCTION(trace, g_TokenTrace, 6, "TokvarT_Login");
//                              ... trace.SetErrorNo(rv);
#ifndef QLB30_QLBTRACE_H
#define QLB30_QLBTRACE_H

#include <cstdarg>
#include <cstdint>

#include "QLB30/qlbdef.h"

#pragma GCC visibility push(hidden)

namespace QLB {

// Category flags; the head fields are written in this order.
constexpr uint32_t QLB_TRACE_NAME = 0x1;      // "[%s]" category name
constexpr uint32_t QLB_TRACE_WIDENAME = 0x2;  // the name again (it is narrow text here)
constexpr uint32_t QLB_TRACE_TIME = 0x4;      // "[dd,hh:mm:ss.mmm]"
constexpr uint32_t QLB_TRACE_NOLEVEL = 0x40;  // leaves out "[Level:%d]"
constexpr uint32_t QLB_TRACE_SOURCE = 0x8;    // "[%s(%d)]" full source path and line
constexpr uint32_t QLB_TRACE_FILENAME = 0x10; // "[%s(%d)]" source file name and line
constexpr uint32_t QLB_TRACE_PROCESS = 0x20;  // "[PID:%d][TID:%d]"
constexpr uint32_t QLB_TRACE_TOFILE = 0x01000000;

constexpr int QLB_TRACE_HEAD_MAX = 1024;     // room of the head, NUL included
constexpr int QLB_TRACE_MESSAGE_MAX = 1024;  // room of the message, NUL included

class CTraceCategory {
public:
    constexpr CTraceCategory(uint32_t flags, uint32_t level, const char* name, const char* path = nullptr)
        : m_dwFlags(EffectiveFlags(flags, path)), m_dwLevel(level), m_pszName(name), m_pszLogFile(path)
    {
    }

    void Init(uint32_t flags, uint32_t level, const char* name, const char* path)
    {
        m_dwFlags = EffectiveFlags(flags, path);
        m_dwLevel = level;
        m_pszName = name;
        m_pszLogFile = path;
    }

    bool IsEnabled(uint32_t level) const { return level <= m_dwLevel; }
    bool WritesFile() const { return (m_dwFlags & QLB_TRACE_TOFILE) && m_pszLogFile != nullptr; }

    static constexpr uint32_t EffectiveFlags(uint32_t flags, const char* path)
    {
        return flags | QLB_TRACE_NAME | (path ? (QLB_TRACE_TOFILE | QLB_TRACE_TIME) : 0u);
    }

    uint32_t m_dwFlags;
    uint32_t m_dwLevel;
    const char* m_pszName;
    const char* m_pszLogFile;
};

// The general category every module that carries the whole library has ("TraceGeneral").
extern CTraceCategory qlbTraceGeneral;

// One call site of the trace.
class CTraceFileAndLineInfo {
public:
    constexpr CTraceFileAndLineInfo(const char* path, int line) : m_pszFileName(path), m_nLineNo(line) {}

    void operator()(const CTraceCategory& category, uint32_t level, const char* format, ...) const
        __attribute__((format(printf, 4, 5)))
    {
        if (!category.IsEnabled(level))
            return;
        va_list args;
        va_start(args, format);
        TraceVA(category, level, m_pszFileName, m_nLineNo, format, args);
        va_end(args);
    }

    static void TraceVA(const CTraceCategory& category, uint32_t level, const char* path, int line,
                        const char* format, va_list args) noexcept __attribute__((format(printf, 5, 0)));

    // Writes the head chosen by the category's flags into out (QLB_TRACE_HEAD_MAX bytes at
    // least) and returns its length; fields that do not fit are cut.
    static int FormatHeadA(const CTraceCategory& category, uint32_t level, const char* path, int line,
                           char* out) noexcept;
    int FormatHeadA(const CTraceCategory& category, uint32_t level, char* out) const noexcept
    {
        return FormatHeadA(category, level, m_pszFileName, m_nLineNo, out);
    }

    static void TraceOutputA(const CTraceCategory& category, const char* text) noexcept;
    // Lines of up to 16 bytes, each "\t" and "%02X " per byte; no head, no level check.
    static void TraceHex(const CTraceCategory& category, const uint8_t* data, int n) noexcept;

    const char* m_pszFileName;
    int32_t m_nLineNo;
};

// Function tracer kept on the stack: an entry line from Entry, a leave line from the
// destructor (the error form always at level 3).
class CTrace {
public:
    CTrace(const char* path, int line, const CTraceCategory* category = nullptr) noexcept
        : m_site(path, line), m_pCategory(category ? category : &qlbTraceGeneral), m_dwLevel(7), m_dwErrorNo(0),
          m_pszFunction(nullptr)
    {
    }
    ~CTrace();

    CTrace(const CTrace&) = delete;
    CTrace& operator=(const CTrace&) = delete;

    void Entry(uint32_t level, const char* name) noexcept;
    void SetErrorNo(uint32_t error) noexcept { m_dwErrorNo = error; }
    uint32_t GetErrorNo() const { return m_dwErrorNo; }

    // A record at the tracer's level with a line end added.
    void operator()(const char* format, ...) const noexcept __attribute__((format(printf, 2, 3)));

    void WriteHex(const char* title, const void* data, int n) const noexcept { WriteHex(m_dwLevel, title, data, n); }
    void WriteHex(uint32_t level, const char* title, const void* data, int n) const noexcept;

private:
    void Write(uint32_t level, const char* format, ...) const noexcept __attribute__((format(printf, 3, 4)));

    CTraceFileAndLineInfo m_site;
    const CTraceCategory* m_pCategory;
    uint32_t m_dwLevel;
    uint32_t m_dwErrorNo;
    const char* m_pszFunction;
};

template <typename BaseType>
struct FileTraitsTrace;

template <>
struct FileTraitsTrace<char> {
    // Appends n bytes to the file in one write; 0, or E_FAIL when it cannot be opened. The file
    // is never reached through a symbolic link and must be a regular file of this user.
    static HRESULT Append(const char* path, const void* data, size_t n) noexcept;
};

}  // namespace QLB

#pragma GCC visibility pop

#define QLB_DECLARE_TRACE_CATEGORY(name) extern ::QLB::CTraceCategory name
#define QLB_DEFINE_TRACE_CATEGORY(name, flags, level, text, path) ::QLB::CTraceCategory name(flags, level, text, path)

#define QLB_TRACE(category, level, ...) ::QLB::CTraceFileAndLineInfo(__FILE__, __LINE__)(category, level, __VA_ARGS__)
#define QLB_TRACE_FUNCTION(var, category, level, name) \
    ::QLB::CTrace var(__FILE__, __LINE__, &(category)); \
    var.Entry(level, name)

#endif  // QLB30_QLBTRACE_H
