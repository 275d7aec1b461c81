// The slot table and the slot threads. Every registered token has a slot: a number from 1, a
// socket /tmp/.VRX_ZANB_<slot>.sock and a thread that serves one client connection of that
// socket at a time, passing each request through the slot's token storage.
#ifndef ZANB_DAEMON_CDATAMANAGER_H
#define ZANB_DAEMON_CDATAMANAGER_H

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "CTokenStorage.h"
#include "QLB30/qlbcoll.h"
#include "QLB30/qlbmem.h"
#include "QLB30/qlbos.h"
#include "QLB30/qlbstr.h"
#include "QLB30/unix/qlbunix.sync.h"
#include "TokvarDaemonDefs.h"

class CThreadDevSocket : public QLB::CThread {
public:
    // Results of DevSocListen.
    enum { LISTEN_ACCEPTED = 0, LISTEN_IDLE = 2, LISTEN_INTERRUPTED = -2, LISTEN_FAILED = -1 };
    // How long one reply may take to leave before its client is dropped.
    static constexpr int SEND_TIMEOUT_MS = 5000;

    CThreadDevSocket();
    ~CThreadDevSocket() override;

    // Creates the slot socket and opens the token; the token storage's result.
    u32 PrepareDevice(const QLB::CStringA& devName, u32 slot, char* serial, u8* pinChanged);
    int DevSocInit(const char* path);

    uint32_t OnRun() override;

    // Asks the thread to end and wakes it from any wait, also from an idle client connection.
    void SetCloseFlag();
    // SetCloseFlag, then joins the thread (a thread never started is fine).
    void Stop();

    int DevSocListen();
    int DevSocAccept();
    int DevSocRecvMsg(u8* buffer, u32* length);
    int DevSocSendMsg(const u8* buffer, u32 length);
    void DevCloseCommSock();
    void DevCloseListenSock();

    u32 GetSlot() const { return m_slot; }
    CTokenStorage& GetTokenStorage() { return m_tokenStorage; }

private:
    bool IsClosing() const { return m_bClose.load() != 0; }
    // Waits block until woken; without a wake descriptor they look at the close flag every second.
    int WaitSliceMs() const { return m_wakeFd >= 0 ? -1 : 1000; }
    // Serves one accepted client until it closes, fails or the slot closes.
    void ServeClient();

    u32 m_slot;
    int m_listenFd;
    int32_t m_i32CommSocketID;
    CTokenStorage m_tokenStorage;
    std::atomic<u32> m_bClose;
    int m_wakeFd;
    u8 m_request[TOKVAR_SLOT_BUFFER];
    u8 m_reply[TOKVAR_SLOT_BUFFER];
};

struct ST_DEV_SOCKET {
    u32 slot;
    QLB::CStringA devName;
    QLB::CStringA serial;
    CThreadDevSocket thread;
};

class CDevStorage {
public:
    static CDevStorage& Instance();
    CDevStorage() {}
    ~CDevStorage();
    CDevStorage(const CDevStorage&) = delete;
    CDevStorage& operator=(const CDevStorage&) = delete;

    // Registers a token in the first free slot: 0, or the code of the failed open.
    u32 AppendDev(const QLB::CStringA& devName, u32* slot, char* serial16, u8* pinChanged);
    // Stops and removes every slot of the name: 0 when one was removed, TOKVAR_ERR_NO_DEVICE
    // when no slot carries the name.
    u32 RemoveDev(const QLB::CStringA& devName, u32* slot, QLB::CStringA& serial);
    int IsExistDev(const QLB::CStringA& devName);
    int IsExistSlot(u32 slot);
    u32 GetAllSlotID(QLB::CBufferT<u32>& slots);

    // Stops every slot (tests and orderly ends).
    void RemoveAll();

private:
    // Guards the table against the hot-plug thread's reads; never held across a join or token I/O.
    QLB::CCriticalSection m_lock;
    QLB::CQlbArray<ST_DEV_SOCKET*> m_devArray;
};

#endif  // ZANB_DAEMON_CDATAMANAGER_H
