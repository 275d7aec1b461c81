// One slot's request dispatcher: plain APDUs and SELECT go to the token, READ BINARY and UPDATE
// BINARY go through a per-file byte cache, and the private commands 11 11 keep per-slot state
// for the slot's clients. Every request gets exactly one reply.
//
// Used by one thread at a time (the slot's), no lock.
#ifndef ZANB_DAEMON_CTOKENSTORAGE_H
#define ZANB_DAEMON_CTOKENSTORAGE_H

#include <sys/types.h>

#include <memory>

#include "CTokvarDeviceComm.h"
#include "QLB30/qlbcoll.h"
#include "QLB30/qlbmem.h"
#include "QLB30/qlbstr.h"
#include "TokvarDaemonDefs.h"

// The cached bytes of one token file, as an image indexed by file offset.
class CFileData {
public:
    // One cached range, both offsets inclusive.
    struct RANGE {
        u32 first;
        u32 last;
    };
    // One missing piece as ReadFile reports it.
    struct DATA {
        u32 offset;
        u32 length;
    };
    typedef QLB::CQlbArray<RANGE> RangeArray;
    typedef QLB::CQlbArray<DATA> DataArray;

    CFileData() = default;
    CFileData(const CFileData&) = delete;
    CFileData& operator=(const CFileData&) = delete;

    // The cached bytes at offset when all length bytes are cached; otherwise null, with the
    // missing pieces appended to missing.
    const u8* ReadFile(u32 offset, u32 length, DataArray& missing);
    // False only for null data or length 0.
    bool WriteFile(const u8* data, u32 offset, u32 length);

    const RangeArray& GetRanges() const { return m_ranges; }
    u32 GetImageSize() const { return static_cast<u32>(m_data.GetLength()); }

    // Splits query against ranges: the intersections go to overlaps, the uncovered parts to gaps
    // (between the overlapping ranges first, then before the first, then after the last).
    static void GetOverLapAndNonRange(const RangeArray& ranges, const RANGE& query, RangeArray& overlaps,
                                      RangeArray& gaps);
    // Adds r, merging every range it overlaps or touches.
    static void addRangeAndMerge(RangeArray& ranges, const RANGE& r);
    // True when a and b share a byte; out receives the shared part.
    static bool GetOverLapRange(const RANGE& a, const RANGE& b, RANGE& out);
    // True when a and b share a byte or touch.
    static bool RangeOverLapping(const RANGE& a, const RANGE& b);

private:
    QLB::CBufferT<unsigned char> m_data;
    RangeArray m_ranges;
};

class CTokenStorage {
public:
    CTokenStorage();
    // Over a device communication of the caller's choice (another transport, a test double).
    explicit CTokenStorage(std::unique_ptr<CTokvarDeviceComm> devComm);
    ~CTokenStorage();
    CTokenStorage(const CTokenStorage&) = delete;
    CTokenStorage& operator=(const CTokenStorage&) = delete;

    // Serves one request. *replyLen: capacity in (2048 on the slot path), reply length out.
    u32 Transmit(u8* req, u32 reqLen, u8* rsp, u32* rspLen);
    // Opens the slot's token, starts its channel and reads its serial number (16 bytes) and
    // whether its user PIN was changed; 0 or an error code.
    u32 PrepareDevice(const QLB::CStringA& devName, char* serial16, u8* pinChanged);
    // Closes the token and drops every cached file.
    void Destroy();
    void InitDevice() { RemoveAllFile(); }
    u32 SetPinFlag(u32 flags)
    {
        m_pinFlag = flags;
        return 0;
    }
    // The user on the other end of the connection being served, for requests that only the
    // owner of what they touch may make. The slot thread sets it after every accept.
    void SetPeerUid(uid_t uid) { m_peerUid = uid; }

    CFileData* GetExistFile(u32 fileId);
    void RemoveAllFile();

    u32 GetCurrentFileId() const { return m_curFileId; }
    CTokvarDeviceComm& GetDevComm() { return *m_devComm; }

    static constexpr uid_t kUnknownUid = static_cast<uid_t>(-1);

private:
    u32 PassThrough(u8* req, u32 reqLen, u8* rsp, u32* rspLen, bool select);
    u32 ReadBinary(const u8* req, u32 reqLen, u8* rsp, u32* rspLen);
    u32 UpdateBinary(const u8* req, u32 reqLen, u8* rsp, u32* rspLen);
    u32 Private(const u8* req, u32 reqLen, u8* rsp, u32* rspLen);
    // Forgets the current file when the token was reopened (it then has another file selected);
    // true when it was.
    bool FollowReconnect();

    QLB::CQlbMap<u32, CFileData*> m_fileMap;
    u32 m_curFileId;
    u32 m_pinFlag;
    std::unique_ptr<CTokvarDeviceComm> m_devComm;
    u32 m_seenReconnects;
    uid_t m_peerUid;
    uid_t m_pinOwnerUid;
    bool m_pinStored;
};

// Writes the daemon's 6-byte error reply (the code big-endian, then FF FF) when the reply buffer
// can hold it; returns code.
u32 TokvarErrorReply(u32 code, u8* rsp, u32* rspLen);

#endif  // ZANB_DAEMON_CTOKENSTORAGE_H
