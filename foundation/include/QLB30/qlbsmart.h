// Reference-counted objects and the module-wide lock that guards their counts.
#ifndef QLB30_QLBSMART_H
#define QLB30_QLBSMART_H

#include <cstdint>
#include <new>

#include "QLB30/qlbdef.h"
#include "QLB30/unix/qlbunix.sync.h"

#pragma GCC visibility push(hidden)

namespace QLB {

// The module's lock of reference counts; it guards nothing else. Present in a module as soon
// as the module uses reference-counted objects.
extern CCriticalSection g_csTheadSafe;
void QlbTheadSafe_Enter();
void QlbTheadSafe_Leave();

class ISmartObject {
public:
    virtual ~ISmartObject() {}
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;
};

// Adds a reference count to T (which derives from ISmartObject). The object deletes itself
// when its last reference is released.
template <class T>
class CSmartObject : public T {
public:
    CSmartObject() : m_dwRef(0) {}

    uint32_t AddRef() override { return API::SafeIncrement(&m_dwRef); }
    uint32_t Release() override
    {
        const uint32_t left = API::SafeDecrement(&m_dwRef);
        if (left == 0)
            delete this;
        return left;
    }

    // A new object holding its first reference in *out: 0; 1 with *out null when no object
    // could be made.
    static HRESULT CreateInstance(T** out)
    {
        CSmartObject* object = new (std::nothrow) CSmartObject();
        *out = object;
        if (object == nullptr)
            return S_FALSE;
        object->AddRef();
        return S_OK;
    }

private:
    uint32_t m_dwRef;
};

// Holds one reference to an object.
template <class T>
class CSmartPtr {
public:
    CSmartPtr() : m_p(nullptr) {}
    CSmartPtr(T* p) : m_p(p)
    {
        if (m_p != nullptr)
            m_p->AddRef();
    }
    CSmartPtr(const CSmartPtr& other) : CSmartPtr(other.m_p) {}
    ~CSmartPtr() { Reset(); }

    // The new reference is added before the old one goes, so self-assignment is safe.
    CSmartPtr& operator=(const CSmartPtr& other) { return operator=(other.m_p); }
    CSmartPtr& operator=(T* p)
    {
        if (p != nullptr)
            p->AddRef();
        T* old = m_p;
        m_p = p;
        if (old != nullptr)
            old->Release();
        return *this;
    }

    void Reset()
    {
        T* old = m_p;
        m_p = nullptr;
        if (old != nullptr)
            old->Release();
    }

    // Out parameter of CreateInstance; only for an empty pointer (nothing is released).
    T** operator&() { return &m_p; }
    T* operator->() const { return m_p; }
    operator T*() const { return m_p; }
    T* Get() const { return m_p; }

private:
    T* m_p;
};

}  // namespace QLB

#pragma GCC visibility pop

#endif  // QLB30_QLBSMART_H
