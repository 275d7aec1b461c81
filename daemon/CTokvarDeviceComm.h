// The daemon's command layer toward one token: finds it on USB by its device name, picks the
// transport for its interface class, exchanges APDUs in clear or through the encrypted channel,
// reads and writes token files in pieces of the token's transfer unit, answers a failed client
// exchange with the daemon's error reply and a reconnect, and keeps the two records clients park
// in the daemon.
//
// One object is used by one thread at a time.
#ifndef ZANB_DAEMON_CTOKVARDEVICECOMM_H
#define ZANB_DAEMON_CTOKVARDEVICECOMM_H

#include <libusb-1.0/libusb.h>

#include <cstddef>

#include "CTokvarDeviceBase.h"
#include "QLB30/qlbstr.h"
#include "TokvarDaemonDefs.h"

// The PIN cache record as the daemon holds it (the slot socket carries it as 52 bytes:
// u32 big-endian length, encrypted PIN, key).
struct SPinCacheInfo {
    u8 encryptedPin[32];
    u32 plainLength;
    u8 maskedKey[16];
};
static_assert(sizeof(SPinCacheInfo) == 52 && offsetof(SPinCacheInfo, plainLength) == 32 &&
                  offsetof(SPinCacheInfo, maskedKey) == 36,
              "SPinCacheInfo layout");

class CTokvarDeviceComm {
public:
    CTokvarDeviceComm();
    virtual ~CTokvarDeviceComm();
    CTokvarDeviceComm(const CTokvarDeviceComm&) = delete;
    CTokvarDeviceComm& operator=(const CTokvarDeviceComm&) = delete;

    // ---- opening and closing ----
    u32 CreateAndOpenDevice(const QLB::CStringA& strDevName);
    // Finds the token by name in a libusb context of its own and connects its transport.
    u32 CreateDevice(const QLB::CStringA& strDevName);
    // The same for a device the caller holds, in the caller's context.
    u32 OpenDevice(libusb_device* device, const QLB::CStringA& strDevName);
    // Disconnects the transport; the transport object stays.
    u32 CloseDevice();
    // Disconnects and deletes the transport.
    u32 DestroyDevice();
    bool IsOpen() const { return m_deviceBase != nullptr && m_deviceBase->isConnected(); }
    const QLB::CStringA& GetDevName() const { return m_strDevName; }

    // ---- exchanges ----
    // One raw exchange; *rspLen: capacity in, reply length (status word included) out.
    u32 Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen);
    // One exchange in clear: the status word (removed from the reply), or 0xFFFFFFFF.
    u32 Execute_Plain(u8* cmd, u32 len, u8* rsp, u32* rspLen);
    u32 Execute_Plain(u8* cmd, u32 len);
    // Through the channel when it is on, else in clear.
    u32 Execute(u8* cmd, u32 len, u8* rsp, u32* rspLen);
    u32 Execute(u8* cmd, u32 len);
    // A client's APDU: the token's data and status word, or the daemon's 6-byte error reply
    // followed by a reconnect of the token. *rspLen: capacity in, reply length out.
    u32 TCPExecute(u8* cmd, u32 len, u8* rsp, u32* rspLen);
    // Copies at most len bytes of the last own reply from offset.
    void GetData(void* dst, u32 offset, u32 len) const;
    void GetData(void* dst, u32 len) const { GetData(dst, 0, len); }
    u32 GetError() const { return m_lastStatus; }
    // Counts the reconnects TCPExecute has made, so that callers can forget what the token
    // lost with them.
    u32 GetReconnectCount() const { return m_reconnectCount; }

    // ---- encrypted channel ----
    // 0x9000 once the channel is up; else the refusing status word, 0xFFFFFFFF or the negative
    // RSA result, with the channel as it was.
    u32 StartEncryptSession();
    u32 Execute_Encrypt(u8* cmd, u32 len, u8* rsp, u32* rspLen);
    // 16 random bytes; returns 16, or 0 when no random bytes could be had.
    int GenLocalRandKey(u8* key);
    bool IsEncrypted() const { return m_bEncrypted != 0; }
    u8 GetKeyId() const { return m_keyId; }
    u8 GetKeyType() const { return m_keyType; }

    // ---- token files and device data ----
    u32 SelectFile(u32 fileId);
    u32 GetCOSBuffSize();
    // Chunked access to the token's current file; 0 or the status of the piece that failed.
    u32 ReadBin(u32 offset, u32 len, u8* out);
    u32 UpdateBin(u32 offset, u32 len, const u8* data);
    // Bytes per piece of a file transfer (0 while the transfer unit is unknown).
    u32 GetChunkSize() const { return m_cosUnit * 128u; }
    // The 16-byte serial number (when serial is not null) and whether the user PIN was changed.
    u32 GetDevShellNum(char* serial, u8* pinChanged);
    // The token's 4-character customer code.
    u32 GetDevCustomID(QLB::CStringA& code);

    // ---- records parked by clients ----
    void SavePinCache(const u8* record);
    u32 GetPinCache(u8* out) const;
    void SaveSafeInitDevInfo(const u8* record);
    u32 GetSafeInitDevInfo(u8* out) const;

    // Kept for the bulk-only open; there are no storage services to unload on this platform.
    void UnloadSCSISevrvices() {}

    // Transfer unit bounds: at least one 128-byte step, at most what one reply can carry
    // through the channel together with its status word and padding.
    static constexpr u8 kMinUnit = 1;
    static constexpr u8 kMaxUnit = 15;

protected:
    // The transport for an interface class; null for a class the token does not use.
    virtual CTokvarDeviceBase* NewTransport(u8 interfaceClass);

private:
    u32 ConnectTransport(libusb_device* device, libusb_context* ctx, const QLB::CStringA& strDevName);
    u32 TransferFile(bool write, u32 offset, u32 len, u8* buffer);
    void Reconnect();
    void SetUnit(u8 unit);

    CTokvarDeviceBase* m_deviceBase;
    QLB::CStringA m_strDevName;
    u32 m_lastStatus;
    u8 m_response[TOKVAR_SLOT_BUFFER];
    u32 m_responseLen;
    u8 m_cosUnit;
    u8 m_bEncrypted;
    u8 m_keyId;
    u8 m_keyType;
    u8 m_channelKey[16];
    SPinCacheInfo m_pinCache;
    u8 m_safeInitInfo[TOKVAR_SAFEINITINFO_LEN];
    u32 m_reconnectCount;
};

#endif  // ZANB_DAEMON_CTOKVARDEVICECOMM_H
