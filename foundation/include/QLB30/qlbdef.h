// Result codes, the library's exception, byte-order helpers and thin platform wrappers.
#ifndef QLB30_QLBDEF_H
#define QLB30_QLBDEF_H

#include <cstddef>
#include <cstdint>
#include <cstring>

// Everything of the foundation stays inside the module that links it: each deliverable carries
// its own copy and none of it is exported, whatever visibility the including code is built with.
#pragma GCC visibility push(hidden)

namespace QLB {

// 32-bit result code: 0 for success, top bit set for a failure.
typedef uint32_t HRESULT;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;                      // no object was created
constexpr HRESULT E_FAIL = 0x80004005u;             // general failure
constexpr HRESULT E_OUTOFMEMORY = 0x8007000Eu;
constexpr HRESULT E_INVALIDARG = 0x80070057u;       // invalid argument or index
constexpr HRESULT E_INVALIDDATA = 0x8007000Du;      // input that does not parse
constexpr HRESULT E_ALREADY_STARTED = 0x80000002u;  // a thread object started twice

inline bool Failed(HRESULT hr) { return (hr & 0x80000000u) != 0; }
inline bool Succeeded(HRESULT hr) { return !Failed(hr); }

// The one exception type of the library. It carries only the result code; it is laid out so
// that the code is its first member (others read it as such).
class CQlbException {
public:
    explicit CQlbException(int32_t code) : m_nCode(code) {}
    explicit CQlbException(uint32_t code) : m_nCode(static_cast<int32_t>(code)) {}
    operator int() const { return m_nCode; }
    HRESULT GetCode() const { return static_cast<HRESULT>(m_nCode); }

protected:
    int32_t m_nCode;
};

[[noreturn]] void QlbThrow(HRESULT code);

// Local time in the Windows layout that the rest of the system was written against.
struct _SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;  // 0 = Sunday
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;  // always 0
};
typedef _SYSTEMTIME SYSTEMTIME;
static_assert(sizeof(_SYSTEMTIME) == 16, "_SYSTEMTIME is eight 16-bit fields");
static_assert(offsetof(_SYSTEMTIME, wDay) == 6 && offsetof(_SYSTEMTIME, wMilliseconds) == 14,
              "_SYSTEMTIME field order");

// (value + alignment - 1) & ~(alignment - 1); alignment must be a power of two.
constexpr int QlbAlignUp(int value, unsigned alignment)
{
    return static_cast<int>((static_cast<unsigned>(value) + alignment - 1u) & ~(alignment - 1u));
}

namespace API {

// errno or a pthread result as a failure code; 0 and negative values pass unchanged.
inline HRESULT HResultFromError(int e)
{
    return e <= 0 ? static_cast<HRESULT>(e) : (static_cast<HRESULT>(e) | 0x80000000u);
}

inline void* memcpy(void* dst, const void* src, size_t n) { return n ? std::memcpy(dst, src, n) : dst; }
inline void* memmove(void* dst, const void* src, size_t n) { return n ? std::memmove(dst, src, n) : dst; }
inline void* memset(void* dst, uint8_t value, size_t n) { return n ? std::memset(dst, value, n) : dst; }
inline void* memzero(void* dst, size_t n) { return n ? std::memset(dst, 0, n) : dst; }
inline int memcmp(const void* a, const void* b, size_t n) { return n ? std::memcmp(a, b, n) : 0; }

inline size_t SafeStringLength(const char* s) { return s ? std::strlen(s) : 0; }

// Turns the trailing blanks of a space-padded field into zero bytes; returns the length left.
size_t rspacetozero(uint8_t* field, size_t n);

// Handles of this platform own nothing; see CHandle.
inline void CloseHandle(void*) {}

void GetLocalTime(_SYSTEMTIME* t);
unsigned long GetCurrentProcessId();
unsigned long GetCurrentThreadId();
// Milliseconds of a clock that never jumps, for deadlines and retry windows.
int64_t MonotonicMs();

// Reference counts of shared objects, changed under the module-wide lock (qlbsmart.h).
uint32_t SafeIncrement(uint32_t* count);
uint32_t SafeDecrement(uint32_t* count);

}  // namespace API

namespace Helper {

namespace BigEndian {
inline void UInt16ToBytes(uint16_t v, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(v >> 8);
    out[1] = static_cast<uint8_t>(v);
}
inline uint16_t UInt16FromBytes(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline void UInt32ToBytes(uint32_t v, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(v >> 24);
    out[1] = static_cast<uint8_t>(v >> 16);
    out[2] = static_cast<uint8_t>(v >> 8);
    out[3] = static_cast<uint8_t>(v);
}
inline uint32_t UInt32FromBytes(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
}  // namespace BigEndian

namespace LittleEndian {
inline void UInt32ToBytes(uint32_t v, uint8_t* out)
{
    out[0] = static_cast<uint8_t>(v);
    out[1] = static_cast<uint8_t>(v >> 8);
    out[2] = static_cast<uint8_t>(v >> 16);
    out[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t UInt32FromBytes(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace LittleEndian

inline bool IsLittleEndian()
{
    const uint16_t one = 1;
    uint8_t first;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

}  // namespace Helper
}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_QLBDEF_H
