#include "QLB30/unix/qlbunix.sync.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include "QLB30/qlbtrace.h"

namespace QLB {

namespace {

union X_SemArg {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

// Owner-only: only the process that takes the mutex (the device service) may operate on it.
constexpr int X_SEM_MODE = 0600;
constexpr unsigned X_INIT_CHECKS = 3;
constexpr unsigned X_INIT_PAUSE_MS = 1000;

void X_TraceErrno(const char* format, int e)
{
    QLB_TRACE(qlbTraceGeneral, 3, format, static_cast<unsigned>(e));
}

enum X_Owner { X_OURS, X_FOREIGN, X_UNKNOWN };

// A set made under one of our keys by another user must not be used: its owner could hold it
// for ever or read our state.
X_Owner X_OwnerOf(int id, struct semid_ds* ds)
{
    X_SemArg arg;
    arg.buf = ds;
    if (semctl(id, 0, IPC_STAT, arg) != 0)
        return errno == EACCES ? X_FOREIGN : X_UNKNOWN;
    const uid_t me = geteuid();
    return ds->sem_perm.uid == me && ds->sem_perm.cuid == me ? X_OURS : X_FOREIGN;
}

void X_SetValue(int id, int value)
{
    X_SemArg arg;
    arg.val = value;
    if (semctl(id, 0, SETVAL, arg) == -1)
        X_TraceErrno("semctl 0x%x\n", errno);
}

}  // namespace

uint16_t SyncTraits<char>::CalcCRC16(const char* name)
{
    uint16_t crc = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); p && *p; ++p) {
        crc ^= *p;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

int SyncTraits<char>::CreateSemaphoreKey(key_t key, int initial, int count, unsigned tries, unsigned pauseMs)
{
    // The second round follows the removal of another user's set found under the key.
    for (int round = 0; round < 2; ++round) {
        int id = semget(key, count, IPC_CREAT | IPC_EXCL | X_SEM_MODE);
        if (id != -1) {
            X_SetValue(id, initial);
            return id;
        }
        if (errno != EEXIST) {
            X_TraceErrno("semget 0x%x\n", errno);
            return -1;
        }
        id = semget(key, count, IPC_CREAT | X_SEM_MODE);
        if (id == -1) {
            X_TraceErrno("semget 0x%x\n", errno);
            return -1;
        }
        struct semid_ds ds;
        const X_Owner owner = X_OwnerOf(id, &ds);
        if (owner == X_FOREIGN) {
            QLB_TRACE(qlbTraceGeneral, 3, "semget 0x%x: set of uid %u removed\n", static_cast<unsigned>(key),
                      static_cast<unsigned>(ds.sem_perm.uid));
            if (semctl(id, 0, IPC_RMID) != 0) {
                X_TraceErrno("semctl 0x%x\n", errno);
                return -1;
            }
            continue;
        }
        // A set that was operated on is in use and initialised; one that never was may still
        // be waiting for its creator to set it, and is reset when that never happens.
        if (owner == X_OURS) {
            for (unsigned i = 0; i < tries; ++i) {
                X_SemArg arg;
                arg.buf = &ds;
                if (semctl(id, 0, IPC_STAT, arg) != 0)
                    break;
                if (ds.sem_otime != 0)
                    return id;
                if (pauseMs != 0)
                    usleep(pauseMs * 1000u);
            }
        }
        X_SetValue(id, initial);
        return id;
    }
    return -1;
}

int SyncTraits<char>::SCreateSemaphore(void*, int initial, int count, const char* name)
{
    return CreateSemaphoreKey(KeyOf(name), initial, count, X_INIT_CHECKS, X_INIT_PAUSE_MS);
}

int SyncTraits<char>::SOpenSemaphore(uint32_t, bool, const char* name)
{
    const int id = semget(KeyOf(name), 0, 0);
    if (id == -1) {
        X_TraceErrno("semget 0x%x\n", errno);
        return -1;
    }
    struct semid_ds ds;
    if (X_OwnerOf(id, &ds) == X_FOREIGN) {
        QLB_TRACE(qlbTraceGeneral, 3, "semget 0x%x: set of another user\n", static_cast<unsigned>(KeyOf(name)));
        return -1;
    }
    return id;
}

HRESULT SyncTraits<char>::SetSemaphoreValue(int id, int operation, int flags)
{
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = static_cast<short>(operation);
    op.sem_flg = static_cast<short>(flags);
    if (semop(id, &op, 1) == 0)
        return S_OK;
    const int e = errno;
    X_TraceErrno("semop 0x%x\n", e);
    return API::HResultFromError(e);
}

CCriticalSection::CCriticalSection()
{
    const int rc = pthread_mutex_init(&m_mutex, nullptr);
    if (rc != 0)
        QlbThrow(API::HResultFromError(rc));
}

CCriticalSection::~CCriticalSection()
{
    pthread_mutex_destroy(&m_mutex);
}

}  // namespace QLB
