// Copy-on-write strings and the character helpers of strings and the trace.
#ifndef QLB30_QLBSTR_H
#define QLB30_QLBSTR_H

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "QLB30/qlbmem.h"

#pragma GCC visibility push(hidden)

namespace QLB {

template <typename BaseType>
struct ChTraitsCRT;

template <>
struct ChTraitsCRT<char> {
    static int StringCompare(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }
    // Room a format is first given; longer results get more room (CStringT::FormatV).
    static int GetFormattedLength(const char*, va_list) { return 1024; }
    // Formats into size bytes (NUL included) and returns the length the whole result needs.
    static int Format(char* buffer, size_t size, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)))
    {
        return std::vsnprintf(buffer, size, format, args);
    }
};

template <typename BaseType>
struct ChTraitsEx;

template <>
struct ChTraitsEx<char> : ChTraitsCRT<char> {
    // Formats into limit bytes; returns the characters stored (at most limit - 1).
    static int FormatN(char* buffer, int limit, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    static int FormatNP(char* buffer, int limit, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Appends text to the NUL-terminated contents of a size-byte room, cutting what does not
    // fit; returns the new length.
    static size_t StringCat(char* buffer, size_t size, const char* text);
    // The part of the path after its last '/', or the whole path.
    static const char* SPathFindFileName(const char* path);
    // Opens a file for appending, creating it when missing; -1 on failure (see qlbtrace.h).
    static int SOpenFileAlways(const char* path);
    static void SOutputDebugString(const char*) {}
};

template <typename BaseType, class CharTraits>
struct StrTraitQLB : CharTraits {
    static IQlbBufferMgr* GetDefaultManager() { return _qlbBufferManager; }
};

// NUL-terminated characters in a copy-on-write buffer; the length leaves out the NUL.
template <typename BaseType>
class CSimpleStringT : public CSimpleBufferT<BaseType> {
    typedef CSimpleBufferT<BaseType> Base;

public:
    typedef BaseType XCHAR;
    typedef BaseType* PXSTR;
    typedef const BaseType* PCXSTR;

    explicit CSimpleStringT(IQlbBufferMgr* mgr) : Base(mgr) {}
    CSimpleStringT(PCXSTR text, int n, IQlbBufferMgr* mgr) : Base(text, n, mgr) {}
    CSimpleStringT(const CSimpleStringT&) = default;

    CSimpleStringT& operator=(const CSimpleStringT& other)
    {
        Base::operator=(other);
        return *this;
    }
    CSimpleStringT& operator=(PCXSTR text)
    {
        SetString(text);
        return *this;
    }

    void SetString(PCXSTR text) { SetString(text, StringLength(text)); }
    void SetString(PCXSTR text, int n) { this->SetCBuffer(text, n); }
    PCXSTR GetString() const { return this->GetCBuffer(); }

    static int StringLength(PCXSTR text)
    {
        const size_t n = API::SafeStringLength(text);
        if (n > static_cast<size_t>(QLB_BUFFER_MAX_ELEMENTS))
            QlbThrow(E_INVALIDARG);
        return static_cast<int>(n);
    }
};

template <typename BaseType, class StringTraits>
class CStringT : public CSimpleStringT<BaseType> {
    typedef CSimpleStringT<BaseType> Base;
    static_assert(std::is_same<BaseType, char>::value, "strings are narrow");

public:
    typedef typename Base::XCHAR XCHAR;
    typedef typename Base::PCXSTR PCXSTR;

    CStringT() : Base(StringTraits::GetDefaultManager()) {}
    CStringT(PCXSTR text) : Base(StringTraits::GetDefaultManager()) { this->SetString(text); }
    CStringT(PCXSTR text, int n) : Base(text, n, StringTraits::GetDefaultManager()) {}
    CStringT(const CStringT&) = default;

    CStringT& operator=(const CStringT& other)
    {
        Base::operator=(other);
        return *this;
    }
    CStringT& operator=(PCXSTR text)
    {
        this->SetString(text);
        return *this;
    }

    int Compare(PCXSTR text) const { return StringTraits::StringCompare(this->GetString(), text); }

    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list args;
        va_start(args, format);
        try {
            FormatV(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
    }

    // The result is built in a block of its own, so the arguments may point into this string.
    // A result longer than the first room gets the room it needs; nothing is cut.
    void FormatV(const char* format, va_list args) __attribute__((format(printf, 2, 0)))
    {
        if (format == nullptr)
            QlbThrow(E_INVALIDARG);
        va_list again;
        va_copy(again, args);
        CStringT result;
        try {
            XCHAR* room = result.GetBuffer(StringTraits::GetFormattedLength(format, args));
            int n = StringTraits::Format(room, static_cast<size_t>(result.GetAllocLength()) + 1, format, args);
            if (n > result.GetAllocLength()) {
                room = result.GetBuffer(n);
                n = StringTraits::Format(room, static_cast<size_t>(result.GetAllocLength()) + 1, format, again);
            }
            // An encoding error leaves no text.
            result.ReleaseBufferSetLength(n < 0 || n > result.GetAllocLength() ? 0 : n);
        } catch (...) {
            va_end(again);
            throw;
        }
        va_end(again);
        *this = result;
    }

    friend bool operator==(const CStringT& a, PCXSTR b) { return a.Compare(b) == 0; }
    friend bool operator==(PCXSTR a, const CStringT& b) { return b.Compare(a) == 0; }
    friend bool operator==(const CStringT& a, const CStringT& b) { return a.Compare(b.GetString()) == 0; }
    friend bool operator!=(const CStringT& a, PCXSTR b) { return !(a == b); }
    friend bool operator!=(PCXSTR a, const CStringT& b) { return !(a == b); }
    friend bool operator!=(const CStringT& a, const CStringT& b) { return !(a == b); }
};

typedef CStringT<char, StrTraitQLB<char, ChTraitsEx<char> > > CStringA;

}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_QLBSTR_H
