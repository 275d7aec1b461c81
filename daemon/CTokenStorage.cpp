/*
 * Stands between a slot's client and its token: Transmit sorts each request into a private daemon
 * command, a SELECT, READ BINARY, UPDATE BINARY or anything else, which goes to the token through
 * CTokvarDeviceComm. The current file id, set by SELECTs the token answered and cleared when the
 * comm object reports a reconnect, picks the CFileData cache that READ and UPDATE use. CFileData
 * holds a file image grown in 1024-byte steps and a sorted list of disjoint inclusive ranges known
 * to be valid, so reads fetch only the gaps from the token. Errors go back as six bytes: a
 * big-endian code and FF FF.
 */
#include "CTokenStorage.h"

#include <openssl/crypto.h>

#include <cstring>

#include "TokvarDevTrace.h"

using QLB::Helper::BigEndian::UInt16FromBytes;
using QLB::Helper::BigEndian::UInt32FromBytes;
using QLB::Helper::BigEndian::UInt32ToBytes;

namespace {

constexpr u8 kInsSelect = 0xA4;
constexpr u8 kInsReadBinary = 0xB0;
constexpr u8 kInsUpdateBinary = 0xD6;
constexpr u32 kSelectLen = 7;  // 00 A4 P1 P2 Lc and the two bytes of the file id
// CLA, INS and the command byte of a private command.
constexpr u32 kPrivateHeader = 3;
// File images grow to the next multiple of this past the last byte written.
constexpr u32 kImageStep = 1024;

// Writes status 90 00 after at bytes and sets *rspLen to at + 2; callers check the room first.
void X_AppendOk(u8* rsp, u32 at, u32* rspLen)
{
    rsp[at] = 0x90;
    rsp[at + 1] = 0x00;
    *rspLen = at + 2;
}

// Offset and length of a READ BINARY or UPDATE BINARY: short form (byte 4 the length) or
// extended form (00 and two length bytes). dataAt receives where an UPDATE's data starts; false
// when the request is too short to hold its own length.
bool X_ParseBinary(const u8* req, u32 reqLen, u32& offset, u32& length, u32& dataAt)
{
    if (reqLen < 5)
        return false;
    // P1 P2 form a big-endian offset: 00 B0 01 00 20 reads 32 bytes from offset 256, with data
    // from byte 5.
    offset = UInt16FromBytes(req + 2);
    if (req[4] != 0) {
        length = req[4];
        dataAt = 5;
        return true;
    }
    if (reqLen < 7)
        return false;
    // Extended form: 00 B0 00 00 00 01 00 gives length 256, with an update's data from byte 7.
    length = UInt16FromBytes(req + 5);
    dataAt = 7;
    return true;
}

}  // namespace

u32 TokvarErrorReply(u32 code, u8* rsp, u32* rspLen)
{
    // A buffer below six bytes gets nothing and *rspLen becomes 0; the code is returned either way
    // so callers can return this call directly. Code 0x12 becomes 00 00 00 12 FF FF.
    if (*rspLen < TOKVAR_ERROR_REPLY_LEN) {
        *rspLen = 0;
        return code;
    }
    UInt32ToBytes(code, rsp);
    rsp[4] = 0xFF;
    rsp[5] = 0xFF;
    *rspLen = TOKVAR_ERROR_REPLY_LEN;
    return code;
}

// ---- CFileData ------------------------------------------------------------------------------

bool CFileData::GetOverLapRange(const RANGE& a, const RANGE& b, RANGE& out)
{
    // Inclusive ranges: {0,9} and {5,20} share {5,9}, while {0,4} and {5,20} share nothing.
    if (a.first > b.last || a.last < b.first)
        return false;
    out.first = a.first > b.first ? a.first : b.first;
    out.last = a.last < b.last ? a.last : b.last;
    return true;
}

// Adjacent ranges count as touching: {0,9} and {10,19} pass this test and are merged into {0,19}.
bool CFileData::RangeOverLapping(const RANGE& a, const RANGE& b)
{
    // Widened to 64 bits so that a range ending at the top of the offsets still touches.
    return a.first <= static_cast<uint64_t>(b.last) + 1 && static_cast<uint64_t>(a.last) + 1 >= b.first;
}

// For query {0,99} and cached {10,19} and {40,59}: overlaps are those two, gaps are {20,39}, then
// {0,9}, then {60,99}; the gaps come out unsorted, and the gaps between ranges are right only
// because ranges is sorted and disjoint.
void CFileData::GetOverLapAndNonRange(const RangeArray& ranges, const RANGE& query, RangeArray& overlaps,
                                      RangeArray& gaps)
{
    RangeArray sharing;
    for (size_t i = 0; i < ranges.GetCount(); ++i) {
        RANGE part;
        if (GetOverLapRange(ranges[i], query, part)) {
            sharing.Add(ranges[i]);
            overlaps.Add(part);
        }
    }
    const size_t n = sharing.GetCount();
    if (n == 0) {
        gaps.Add(query);
        return;
    }
    for (size_t i = 1; i < n; ++i)
        gaps.Add(RANGE{sharing[i - 1].last + 1, sharing[i].first - 1});
    if (query.first < sharing[0].first)
        gaps.Add(RANGE{query.first, sharing[0].first - 1});
    if (query.last > sharing[n - 1].last)
        gaps.Add(RANGE{sharing[n - 1].last + 1, query.last});
}

// Cached {0,9} and {20,29} plus r {10,19}: both touch r, so they are replaced by one {0,29} at
// index 0.
void CFileData::addRangeAndMerge(RangeArray& ranges, const RANGE& r)
{
    size_t firstHit = ranges.GetCount();
    size_t hits = 0;
    RANGE merged = r;
    for (size_t i = 0; i < ranges.GetCount(); ++i) {
        if (!RangeOverLapping(ranges[i], r))
            continue;
        if (hits++ == 0)
            firstHit = i;
        if (ranges[i].first < merged.first)
            merged.first = ranges[i].first;
        if (ranges[i].last > merged.last)
            merged.last = ranges[i].last;
    }
    if (hits != 0) {
        // The ranges are sorted and apart, so the ones r reaches sit next to each other.
        ranges.RemoveAt(firstHit, hits);
        ranges.InsertAt(firstHit, merged);
        return;
    }
    size_t at = 0;
    // With no contact, r goes before the first range that starts later, keeping the list sorted.
    while (at < ranges.GetCount() && ranges[at].first < r.first)
        ++at;
    ranges.InsertAt(at, r);
}

const u8* CFileData::ReadFile(u32 offset, u32 length, DataArray& missing)
{
    // An empty read yields nullptr with nothing missing; ReadBinary refuses length 0 before it
    // gets here.
    if (length == 0)
        return nullptr;
    const RANGE query{offset, offset + length - 1};
    RangeArray overlaps, gaps;
    GetOverLapAndNonRange(m_ranges, query, overlaps, gaps);
    for (size_t i = 0; i < gaps.GetCount(); ++i)
        missing.Add(DATA{gaps[i].first, gaps[i].last - gaps[i].first + 1});
    // Any uncached byte makes the read fail, with each gap listed in missing as offset and length.
    if (gaps.GetCount() != 0)
        return nullptr;
    // Points into m_data, valid only until a later WriteFile grows the buffer.
    return m_data.GetCBuffer() + offset;
}

bool CFileData::WriteFile(const u8* data, u32 offset, u32 length)
{
    if (data == nullptr || length == 0)
        return false;
    const u32 end = offset + length;
    if (static_cast<u32>(m_data.GetLength()) < end) {
        // Rounds up past end: end 1500 gives 2048, and an aligned end 2048 still gives 3072; new
        // bytes are zero-filled.
        const int size = static_cast<int>((end & ~(kImageStep - 1)) + kImageStep);
        m_data.GetBufferSetLength(size, QLB::QLB_BUFFER_ZEROFILL);
    }
    std::memcpy(m_data.GetBuffer() + offset, data, length);
    // The written range is recorded only after the bytes are in place.
    addRangeAndMerge(m_ranges, RANGE{offset, end - 1});
    return true;
}

// ---- CTokenStorage --------------------------------------------------------------------------

CTokenStorage::CTokenStorage() : CTokenStorage(std::make_unique<CTokvarDeviceComm>()) {}

CTokenStorage::CTokenStorage(std::unique_ptr<CTokvarDeviceComm> devComm)
    : m_fileMap(17, 0.75f, 0.25f, 2.25f, 10), m_curFileId(0), m_pinFlag(0), m_devComm(std::move(devComm)),
      m_seenReconnects(0), m_peerUid(kUnknownUid), m_pinOwnerUid(kUnknownUid), m_pinStored(false)
{
    // Taking the current count means reconnects from before this object never clear a selected
    // file.
    m_seenReconnects = m_devComm->GetReconnectCount();
}

CTokenStorage::~CTokenStorage()
{
    Destroy();
}

void CTokenStorage::Destroy()
{
    // The device is destroyed first, then every cached file image is freed.
    m_devComm->DestroyDevice();
    RemoveAllFile();
}

CFileData* CTokenStorage::GetExistFile(u32 fileId)
{
    CFileData* file = nullptr;
    if (m_fileMap.Lookup(fileId, file))
        return file;
    // Creates a cache on first use of an id; the map owns the pointer from then on, freed by
    // RemoveAllFile.
    std::unique_ptr<CFileData> made(new CFileData());
    m_fileMap.SetAt(fileId, made.get());
    return made.release();
}

void CTokenStorage::RemoveAllFile()
{
    // Every image is deleted before the map is emptied, so no entry outlives its object.
    for (QLB::POSITION pos = m_fileMap.GetStartPosition(); pos != nullptr;) {
        u32 id = 0;
        CFileData* file = nullptr;
        m_fileMap.GetNextAssoc(pos, id, file);
        delete file;
    }
    m_fileMap.RemoveAll();
}

u32 CTokenStorage::PrepareDevice(const QLB::CStringA& devName, char* serial16, u8* pinChanged)
{
    u32 rc = m_devComm->CreateAndOpenDevice(devName);
    if (rc != 0) {
        // Either failing step closes the device, so a failed prepare leaves no open device behind.
        m_devComm->CloseDevice();
        return rc;
    }
    m_devComm->StartEncryptSession();
    rc = m_devComm->GetDevShellNum(serial16, pinChanged);
    if (rc != 0) {
        m_devComm->CloseDevice();
        // The comm object's own error code is returned, not rc.
        return m_devComm->GetError();
    }
    // Re-read after opening, so the open itself is not taken for a reconnect by FollowReconnect.
    m_seenReconnects = m_devComm->GetReconnectCount();
    return 0;
}

// True once per change of the reconnect count; clearing the file id makes READ and UPDATE refuse
// until the client selects again.
bool CTokenStorage::FollowReconnect()
{
    const u32 now = m_devComm->GetReconnectCount();
    if (now == m_seenReconnects)
        return false;
    m_seenReconnects = now;
    m_curFileId = 0;
    return true;
}

u32 CTokenStorage::Transmit(u8* req, u32 reqLen, u8* rsp, u32* rspLen)
{
    if (rsp == nullptr || rspLen == nullptr)
        return TOKVAR_ERR_INVALID_PARAM;
    // Every reply but a token's data fits six bytes; a buffer below that gets none.
    if (*rspLen < TOKVAR_ERROR_REPLY_LEN) {
        *rspLen = 0;
        return TOKVAR_ERR_INVALID_PARAM;
    }
    // Past this point every failure is answered with a six-byte error reply.
    if (req == nullptr || reqLen == 0 || reqLen > TOKVAR_SLOT_BUFFER)
        return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
    // Private commands are checked first, so their CLA and INS never reach the token.
    if (reqLen >= 2 && req[0] == TOKVAR_SRV_CLA && req[1] == TOKVAR_SRV_INS)
        return Private(req, reqLen, rsp, rspLen);
    // Only class 00 SELECT, READ BINARY and UPDATE BINARY are handled here; all else goes to the
    // token unchanged.
    if (reqLen >= 2 && req[0] == 0x00) {
        switch (req[1]) {
        case kInsSelect: return PassThrough(req, reqLen, rsp, rspLen, true);
        case kInsReadBinary: return ReadBinary(req, reqLen, rsp, rspLen);
        case kInsUpdateBinary: return UpdateBinary(req, reqLen, rsp, rspLen);
        default: break;
        }
    }
    return PassThrough(req, reqLen, rsp, rspLen, false);
}

u32 CTokenStorage::PassThrough(u8* req, u32 reqLen, u8* rsp, u32* rspLen, bool select)
{
    // A SELECT must hold CLA, INS, P1, P2, Lc and a two-byte file id, which is read from bytes 5
    // and 6.
    if (select && reqLen < kSelectLen)
        return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
    const u32 result = m_devComm->TCPExecute(req, reqLen, rsp, rspLen);
    // A failed exchange can still carry 0x9000 (an outer status word over a reply that did not
    // unwrap); only a SELECT the token answered moves the current file.
    const bool reconnected = FollowReconnect();
    if (select && !reconnected && result == TOKVAR_SW_OK)
        m_curFileId = UInt16FromBytes(req + 5);
    return result;
}

u32 CTokenStorage::ReadBinary(const u8* req, u32 reqLen, u8* rsp, u32* rspLen)
{
    u32 offset = 0, length = 0, dataAt = 0;
    if (!X_ParseBinary(req, reqLen, offset, length, dataAt))
        return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
    // No selected file gives TOKVAR_ERR_INVALID_DATA, length 0 gives TOKVAR_ERR_GENERAL.
    if (m_curFileId == 0)
        return TokvarErrorReply(TOKVAR_ERR_INVALID_DATA, rsp, rspLen);
    if (length == 0)
        return TokvarErrorReply(TOKVAR_ERR_GENERAL, rsp, rspLen);
    // The bytes and their status word must fit the reply.
    if (*rspLen < 2 || length > *rspLen - 2)
        return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);

    CFileData* file = GetExistFile(m_curFileId);
    CFileData::DataArray missing;
    const u8* cached = file->ReadFile(offset, length, missing);
    if (cached == nullptr) {
        for (size_t i = 0; i < missing.GetCount(); ++i) {
            const CFileData::DATA piece = missing[i];
            QLB::CBufferT<unsigned char> bytes;
            bytes.GetBufferSetLength(static_cast<int>(piece.length), QLB::QLB_BUFFER_ZEROFILL);
            // Only the gaps are fetched from the token; each is cached as soon as it arrives.
            const u32 rc = m_devComm->ReadBin(piece.offset, piece.length, bytes.GetBuffer());
            if (rc != 0) {
                // The reply carries the comm code, while the caller gets TOKVAR_ERR_GENERAL.
                TokvarErrorReply(rc, rsp, rspLen);
                return TOKVAR_ERR_GENERAL;
            }
            file->WriteFile(bytes.GetCBuffer(), piece.offset, piece.length);
        }
        missing.RemoveAll();
        // Read again once the gaps are filled; a second miss is answered as a general error.
        cached = file->ReadFile(offset, length, missing);
        if (cached == nullptr) {
            TokvarErrorReply(TOKVAR_ERR_GENERAL, rsp, rspLen);
            return TOKVAR_ERR_GENERAL;
        }
    }
    std::memcpy(rsp, cached, length);
    // 32 bytes of data followed by 90 00 make *rspLen 34.
    X_AppendOk(rsp, length, rspLen);
    return 0;
}

u32 CTokenStorage::UpdateBinary(const u8* req, u32 reqLen, u8* rsp, u32* rspLen)
{
    u32 offset = 0, length = 0, dataAt = 0;
    // The stated length must fit the data after the header: a 10-byte short-form request holds at
    // most 5 bytes.
    if (!X_ParseBinary(req, reqLen, offset, length, dataAt) || length > reqLen - dataAt)
        return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
    if (m_curFileId == 0)
        return TokvarErrorReply(TOKVAR_ERR_INVALID_DATA, rsp, rspLen);
    // The token is written first and the cache only after it succeeds, so the cache never holds
    // bytes the token refused.
    const u32 rc = m_devComm->UpdateBin(offset, length, req + dataAt);
    if (rc != 0) {
        TokvarErrorReply(rc, rsp, rspLen);
        return TOKVAR_ERR_GENERAL;
    }
    GetExistFile(m_curFileId)->WriteFile(req + dataAt, offset, length);
    X_AppendOk(rsp, 0, rspLen);
    return 0;
}

u32 CTokenStorage::Private(const u8* req, u32 reqLen, u8* rsp, u32* rspLen)
{
    if (reqLen < kPrivateHeader)
        return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
    const u8* data = req + kPrivateHeader;
    const u32 dataLen = reqLen - kPrivateHeader;
    // The room is saved because X_AppendOk and TokvarErrorReply overwrite *rspLen.
    const u32 room = *rspLen;
    switch (req[2]) {
    case TOKVAR_SRV_GET_PINFLAG:
        if (room < 6)
            break;
        // The PIN flag goes out as 4 big-endian bytes and 90 00, six bytes in all.
        UInt32ToBytes(m_pinFlag, rsp);
        X_AppendOk(rsp, 4, rspLen);
        return 0;
    case TOKVAR_SRV_SET_PINFLAG:
        if (dataLen < 4)
            return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
        SetPinFlag(UInt32FromBytes(data));
        X_AppendOk(rsp, 0, rspLen);
        return 0;
    case TOKVAR_SRV_CLEAN_CACHE:
        InitDevice();
        X_AppendOk(rsp, 0, rspLen);
        return 0;
    case TOKVAR_SRV_SAVE_PIN:
        if (dataLen < TOKVAR_PIN_RECORD_LEN)
            return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
        m_devComm->SavePinCache(data);
        // The owner is the uid of the connection that stored the record.
        m_pinOwnerUid = m_peerUid;
        m_pinStored = true;
        X_AppendOk(rsp, 0, rspLen);
        return 0;
    case TOKVAR_SRV_GET_PIN:
        // The record is answered only to the user who parked it, or to root.
        if (m_pinStored && m_peerUid != 0 && m_peerUid != m_pinOwnerUid) {
            QLB_TRACE(g_DevSockTrace, 3, "PIN record of uid %u refused to uid %u\n",
                      static_cast<unsigned>(m_pinOwnerUid), static_cast<unsigned>(m_peerUid));
            return TokvarErrorReply(TOKVAR_ERR_PIN_NOT_HELD, rsp, rspLen);
        }
        if (room < TOKVAR_PIN_RECORD_LEN + 2)
            break;
        // GetPinCache's return value is taken as the number of bytes it wrote, and 90 00 follows
        // them.
        X_AppendOk(rsp, m_devComm->GetPinCache(rsp), rspLen);
        return 0;
    case TOKVAR_SRV_SAVE_INITINFO:
        if (dataLen < TOKVAR_SAFEINITINFO_LEN)
            return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
        m_devComm->SaveSafeInitDevInfo(data);
        X_AppendOk(rsp, 0, rspLen);
        return 0;
    case TOKVAR_SRV_GET_INITINFO:
        if (room < TOKVAR_SAFEINITINFO_LEN + 2)
            break;
        X_AppendOk(rsp, m_devComm->GetSafeInitDevInfo(rsp), rspLen);
        return 0;
    default:
        return TokvarErrorReply(TOKVAR_ERR_NOT_SUPPORTED, rsp, rspLen);
    }
    // Cases that break out for lack of reply room end here with TOKVAR_ERR_INVALID_PARAM.
    return TokvarErrorReply(TOKVAR_ERR_INVALID_PARAM, rsp, rspLen);
}
