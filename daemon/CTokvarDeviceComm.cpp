/*
 * Drives one token over whichever USB transport the class of its first interface selects.
 * CreateDevice or OpenDevice find the device by name, and ConnectTransport builds and connects the
 * transport. Execute_Plain strips the trailing status word; once StartEncryptSession has agreed a
 * channel key, Execute wraps every command in the E0 FE form through Execute_Encrypt. Most calls
 * record their outcome in m_lastStatus and leave reply data in m_response, which GetData and the
 * file and device-info readers copy from. TCPExecute serves clients, and a failed exchange there
 * triggers Reconnect, which reopens the token, restarts the channel and reloads the transfer unit.
 */
#include "CTokvarDeviceComm.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "AlgMD.h"
#include "CTokvarBOTDevice.h"
#include "CTokvarCCIDDevice.h"
#include "CTokvarHIDDevice.h"
#include "TokvarDevName.h"
#include "TokvarDevTrace.h"

using QLB::Helper::BigEndian::UInt16ToBytes;
using QLB::Helper::BigEndian::UInt32FromBytes;
using QLB::Helper::BigEndian::UInt32ToBytes;

namespace {

// GetDevShellNum needs a device-info reply of at least kDeviceInfoLen bytes. The serial is 16
// bytes at kDeviceInfoSerial, and the transfer-unit byte sits at kDeviceInfoUnit; its low seven
// bits count kUnitBytes blocks.
constexpr u32 kDeviceInfoLen = 92;
constexpr u32 kDeviceInfoSerial = 52;
constexpr u32 kDeviceInfoUnit = 76;
constexpr u32 kUnitBytes = 128;
// Piece sizes a refused piece is retried with, once, before the transfer gives up.
constexpr u32 kReadFallback = 238;
constexpr u32 kWriteFallback = 235;
// The token info is read as 160 bytes from offset 4 of the config file, with a little-endian flag
// word at byte 96 of it.
constexpr u32 kTokenInfoOffset = 4;
constexpr u32 kTokenInfoLen = 160;
constexpr u32 kTokenInfoFlags = 96;
// This bit is set in those flags while the user PIN must still be changed; GetDevShellNum reports
// it inverted as pinChanged.
constexpr u32 kFlagUserPinMustChange = 0x80000;

// Channel set-up and wrapping.
constexpr u32 kRsaBlock = 128;  // the key command's fixed Lc ties the channel to 1024-bit RSA
// Room for each public-key part the token returns; the RSA output buffer is twice this size.
constexpr u32 kPublicPartRoom = 256;
// The key reply holds a key id byte, a key type byte and the 16-byte channel key encrypted under
// the local key.
constexpr u32 kKeyReplyLen = 2 + 16;
// The wrap header is E0 FE, a zero byte, the key id, a zero byte, and then a two-byte big-endian
// body length at bytes 5 and 6.
constexpr u32 kWrapHeader = 7;
// The plain command is capped so that header, plain text and one cipher block of growth all fit
// this stack buffer.
constexpr u32 kWrapBuffer = 8192;
constexpr u32 kCipherBlockMax = 16;

// Key type 0 selects the DES-EDE constant and any other value AES, both ECB. No padding is used
// because the channel key is exactly 16 bytes.
unsigned int X_SetupCipher(u8 keyType)
{
    return (keyType == 0 ? OSSL_KEY_DES_EDE_ECB : OSSL_KEY_AES_ECB) | OpenAlg::ALG_NO_PADDING;
}

// The per-command cipher lacks the ALG_NO_PADDING flag that X_SetupCipher adds; the wrap buffer
// leaves kCipherBlockMax bytes for the body to grow.
unsigned int X_WrapCipher(u8 keyType) { return keyType == 0 ? OSSL_KEY_DES_ECB : OSSL_KEY_AES_ECB; }

// Wipes a stack buffer when the scope ends, whichever way it ends.
class CWipeOnExit {
public:
    CWipeOnExit(void* data, size_t size) : m_data(data), m_size(size) {}
    ~CWipeOnExit() { OPENSSL_cleanse(m_data, m_size); }
    CWipeOnExit(const CWipeOnExit&) = delete;
    CWipeOnExit& operator=(const CWipeOnExit&) = delete;

private:
    void* m_data;
    size_t m_size;
};

}  // namespace

// m_responseLen starts at TOKVAR_SLOT_BUFFER; every Execute without a reply buffer resets it to
// sizeof m_response before exchanging.
CTokvarDeviceComm::CTokvarDeviceComm()
    : m_deviceBase(nullptr), m_lastStatus(0), m_response(), m_responseLen(TOKVAR_SLOT_BUFFER), m_cosUnit(0),
      m_bEncrypted(0), m_keyId(0), m_keyType(0), m_channelKey(), m_pinCache(), m_safeInitInfo(), m_reconnectCount(0)
{
}

CTokvarDeviceComm::~CTokvarDeviceComm()
{
    // The transport is torn down before the secrets are wiped.
    DestroyDevice();
    OPENSSL_cleanse(m_channelKey, sizeof m_channelKey);
    OPENSSL_cleanse(&m_pinCache, sizeof m_pinCache);
    OPENSSL_cleanse(m_safeInitInfo, sizeof m_safeInitInfo);
    OPENSSL_cleanse(m_response, sizeof m_response);
}

// ---- opening and closing --------------------------------------------------------------------

CTokvarDeviceBase* CTokvarDeviceComm::NewTransport(u8 interfaceClass)
{
    // Returns a new transport that the caller owns (here m_deviceBase), or null for any other
    // class. The mass-storage case calls UnloadSCSISevrvices first.
    switch (interfaceClass) {
    case LIBUSB_CLASS_HID: return new CTokvarHIDDevice();
    case LIBUSB_CLASS_SMART_CARD: return new CTokvarCCIDDevice();
    case LIBUSB_CLASS_MASS_STORAGE:
        UnloadSCSISevrvices();
        return new CTokvarBotDevice();
    default: return nullptr;
    }
}

u32 CTokvarDeviceComm::CreateAndOpenDevice(const QLB::CStringA& strDevName) { return CreateDevice(strDevName); }

u32 CTokvarDeviceComm::CreateDevice(const QLB::CStringA& strDevName)
{
    if (strDevName.IsEmpty())
        return TOKVAR_ERR_GENERAL;
    // The argument may be our own name: keep a copy while the transport is replaced.
    const QLB::CStringA name(strDevName);
    libusb_context* ctx = nullptr;
    // Each CreateDevice gets its own context. On success the transport keeps it and Disconnect
    // exits it; on failure it is exited below.
    int rc = libusb_init(&ctx);
    if (rc != 0)
        return static_cast<u32>(rc);
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(ctx, &list);
    libusb_device* found = nullptr;
    // Only devices with TOKVAR_VENDOR_ID are named, and the first whose name equals the wanted one
    // is taken. A negative count skips the loop and ends in TOKVAR_ERR_NO_DEVICE.
    for (ssize_t i = 0; i < count && found == nullptr; ++i) {
        libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0 || desc.idVendor != TOKVAR_VENDOR_ID)
            continue;
        QLB::CStringA candidate;
        if (::GetDevName(list[i], &desc, candidate) == 0 && candidate == name)
            found = list[i];
    }
    u32 result = TOKVAR_ERR_NO_DEVICE;
    if (found != nullptr)
        result = ConnectTransport(found, ctx, name);
    // The list is freed with its references dropped, so only the reference the transport took
    // keeps the found device alive.
    if (count >= 0)
        libusb_free_device_list(list, 1);
    // A connected transport owns the context from here on; nothing else keeps it.
    if (result != 0)
        libusb_exit(ctx);
    return result;
}

u32 CTokvarDeviceComm::OpenDevice(libusb_device* device, const QLB::CStringA& strDevName)
{
    if (device == nullptr)
        return TOKVAR_ERR_NO_DEVICE;
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(device, &desc) != 0 || desc.idVendor != TOKVAR_VENDOR_ID)
        return TOKVAR_ERR_NO_DEVICE;
    QLB::CStringA name;
    if (::GetDevName(device, &desc, name) != 0 || name != strDevName)
        return TOKVAR_ERR_NO_DEVICE;
    // With a null context the transport never exits one; the caller keeps its own.
    return ConnectTransport(device, nullptr, name);
}

u32 CTokvarDeviceComm::ConnectTransport(libusb_device* device, libusb_context* ctx, const QLB::CStringA& strDevName)
{
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(device, &cfg) != 0)
        return TOKVAR_ERR_NO_DEVICE;
    // The class comes from the first interface's first alternate setting only, while
    // ConnectInterface then searches all interfaces for that class.
    if (cfg->bNumInterfaces < 1 || cfg->interface[0].num_altsetting < 1) {
        libusb_free_config_descriptor(cfg);
        return TOKVAR_ERR_NO_DEVICE;
    }
    const u8 interfaceClass = cfg->interface[0].altsetting[0].bInterfaceClass;
    libusb_free_config_descriptor(cfg);

    // The old transport is destroyed even when the new class is unknown; m_deviceBase is then
    // null, and later calls fail with TOKVAR_ERR_GENERAL.
    DestroyDevice();
    m_deviceBase = NewTransport(interfaceClass);
    if (m_deviceBase == nullptr || strDevName.IsEmpty())
        return TOKVAR_ERR_GENERAL;
    // The name is stored before connecting, so Reconnect can retry with it even after this connect
    // fails.
    m_strDevName = strDevName;
    const int rc = m_deviceBase->Connect(device, ctx);
    if (rc != 0)
        QLB_TRACE(g_DevSockTrace, 3, "CTokvarDeviceComm: connect of %s failed: %d\n", strDevName.GetString(), rc);
    return static_cast<u32>(rc);
}

// Keeps the transport object. Reconnect follows this with CreateAndOpenDevice, which replaces the
// transport anyway.
u32 CTokvarDeviceComm::CloseDevice()
{
    if (m_deviceBase == nullptr)
        return TOKVAR_ERR_GENERAL;
    return static_cast<u32>(m_deviceBase->Disconnect());
}

u32 CTokvarDeviceComm::DestroyDevice()
{
    if (m_deviceBase == nullptr)
        return TOKVAR_ERR_GENERAL;
    if (m_deviceBase->isConnected())
        m_deviceBase->Disconnect();
    delete m_deviceBase;
    m_deviceBase = nullptr;
    return 0;
}

// ---- exchanges ------------------------------------------------------------------------------

u32 CTokvarDeviceComm::Transmit(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    // Transport errors pass through as libusb codes cast to u32.
    if (m_deviceBase == nullptr || !m_deviceBase->isConnected())
        return TOKVAR_ERR_GENERAL;
    return static_cast<u32>(m_deviceBase->Transmit(cmd, len, rsp, rspLen));
}

u32 CTokvarDeviceComm::Execute_Plain(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    const u32 rc = Transmit(cmd, len, rsp, rspLen);
    if (rc != 0) {
        m_lastStatus = rc;
        return TOKVAR_RESULT_FAILED;
    }
    // A reply without two status bytes counts as failed. Otherwise the last two bytes come off
    // *rspLen and are returned: reply 12 34 90 00 gives sw 0x9000 and *rspLen 2.
    if (*rspLen < 2) {
        m_lastStatus = TOKVAR_ERR_SHORT_REPLY;
        return TOKVAR_RESULT_FAILED;
    }
    const u32 sw = (static_cast<u32>(rsp[*rspLen - 2]) << 8) | rsp[*rspLen - 1];
    *rspLen -= 2;
    // Offsetting by TOKVAR_ERR_SW_BASE keeps a token status apart from transport codes, which is
    // what TCPExecute's TokvarIsTokenStatus test relies on.
    m_lastStatus = TOKVAR_ERR_SW_BASE + sw;
    return sw;
}

u32 CTokvarDeviceComm::Execute_Plain(u8* cmd, u32 len)
{
    // The capacity must be reset each time because the previous exchange left its reply length in
    // m_responseLen.
    m_responseLen = sizeof m_response;
    return Execute_Plain(cmd, len, m_response, &m_responseLen);
}

u32 CTokvarDeviceComm::Execute(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    // The wrapped path is chosen only after StartEncryptSession has succeeded.
    return m_bEncrypted ? Execute_Encrypt(cmd, len, rsp, rspLen) : Execute_Plain(cmd, len, rsp, rspLen);
}

u32 CTokvarDeviceComm::Execute(u8* cmd, u32 len)
{
    m_responseLen = sizeof m_response;
    return Execute(cmd, len, m_response, &m_responseLen);
}

void CTokvarDeviceComm::GetData(void* dst, u32 offset, u32 len) const
{
    // Copies at most what the last reply holds. With m_responseLen 10, offset 6 and len 8, only 4
    // bytes are copied and the rest of dst is untouched; an offset at or past the end copies
    // nothing.
    if (dst == nullptr || offset >= m_responseLen)
        return;
    const u32 n = len < m_responseLen - offset ? len : m_responseLen - offset;
    std::memcpy(dst, m_response + offset, n);
}

u32 CTokvarDeviceComm::TCPExecute(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    // For a token reply with room for two more bytes, the status word is appended big-endian after
    // the data, giving the client data followed by status.
    const u32 capacity = *rspLen;
    const u32 result = Execute(cmd, len, rsp, rspLen);
    if (TokvarIsTokenStatus(m_lastStatus) && *rspLen <= capacity && capacity - *rspLen >= 2) {
        UInt16ToBytes(static_cast<u16>(result), rsp + *rspLen);
        *rspLen += 2;
        return result;
    }
    // Otherwise the reply becomes the 6-byte error form (the result big-endian, then FF FF), or
    // stays empty if even that does not fit.
    if (capacity >= TOKVAR_ERROR_REPLY_LEN) {
        UInt32ToBytes(result, rsp);
        rsp[4] = 0xFF;
        rsp[5] = 0xFF;
        *rspLen = TOKVAR_ERROR_REPLY_LEN;
    } else {
        *rspLen = 0;
    }
    QLB_TRACE(g_DevSockTrace, 3, "TCPExecute: exchange failed (%08x, status %08x), reconnecting %s\n", result,
              m_lastStatus, m_strDevName.GetString());
    // Every exchange that does not end with the appended status word reaches here and reconnects
    // before the result is returned.
    Reconnect();
    return result;
}

void CTokvarDeviceComm::Reconnect()
{
    // The count rises whether or not the reopen below works.
    ++m_reconnectCount;
    CloseDevice();
    // Copied because CreateDevice and ConnectTransport reassign m_strDevName.
    const QLB::CStringA name(m_strDevName);
    CreateAndOpenDevice(name);
    QLB::CStringA code;
    // The steps run in this order and none of their results are checked. First the token is
    // reopened, then GetDevCustomID runs, which also starts the channel. A second
    // StartEncryptSession follows, and GetDevShellNum reloads the transfer unit.
    GetDevCustomID(code);
    StartEncryptSession();
    char serial[16];
    u8 pinChanged = 0;
    GetDevShellNum(serial, &pinChanged);
}

// ---- encrypted channel ----------------------------------------------------------------------

int CTokvarDeviceComm::GenLocalRandKey(u8* key)
{
    // Returns 16 on success so callers can compare it with the key length, and 0 when RAND_bytes
    // fails.
    return RAND_bytes(key, 16) == 1 ? 16 : 0;
}

u32 CTokvarDeviceComm::StartEncryptSession()
{
    u8 localKey[16];
    CWipeOnExit wipeLocal(localKey, sizeof localKey);
    if (GenLocalRandKey(localKey) != 16)
        return TOKVAR_RESULT_FAILED;

    // The same query fetches the modulus with P1 1 and, once query[2] changes, the exponent with
    // P1 2. Both go through Execute_Plain even if a channel is already up.
    u8 query[] = {0xE0, 0xB4, 0x01, 0x1B, 0x02, 0x20, 0x00};
    u8 modulus[kPublicPartRoom];
    u32 modulusLen = sizeof modulus;
    u32 sw = Execute_Plain(query, sizeof query, modulus, &modulusLen);
    if (sw != TOKVAR_SW_OK)
        return sw;
    query[2] = 0x02;
    u8 exponent[kPublicPartRoom];
    u32 exponentLen = sizeof exponent;
    sw = Execute_Plain(query, sizeof query, exponent, &exponentLen);
    if (sw != TOKVAR_SW_OK)
        return sw;

    u8 rsaOut[2 * kPublicPartRoom];
    // The local key is encrypted under the token's public key. Only a 128-byte result fits the
    // fixed key command, so any other modulus size fails here.
    const int rsaLen = Ossl_RsaPublic_crypt(modulus, static_cast<int>(modulusLen), exponent,
                                            static_cast<int>(exponentLen), localKey, sizeof localKey, rsaOut, 1);
    if (rsaLen < 0)
        return static_cast<u32>(rsaLen);
    if (rsaLen != static_cast<int>(kRsaBlock))
        return TOKVAR_RESULT_FAILED;
    // Lc 0x82 = 130 covers the two bytes 1B 00 plus the 128-byte block.
    u8 keyCommand[7 + kRsaBlock] = {0xE0, 0xFD, 0x00, 0x00, 0x82, 0x1B, 0x00};
    std::memcpy(keyCommand + 7, rsaOut, kRsaBlock);
    sw = Execute_Plain(keyCommand, sizeof keyCommand);
    if (sw != TOKVAR_SW_OK)
        return sw;

    // Exactly a key id, a key type and one 16-byte key; anything else is a failed set-up that
    // leaves the channel as it was.
    if (m_responseLen != kKeyReplyLen) {
        QLB_TRACE(g_DevSockTrace, 3, "StartEncryptSession: key reply of %u bytes refused\n", m_responseLen);
        return TOKVAR_RESULT_FAILED;
    }
    u8 channelKey[16];
    CWipeOnExit wipeKey(channelKey, sizeof channelKey);
    // The key is decrypted in a wiped local copy, so m_keyId, m_keyType and m_channelKey change
    // only after every check has passed.
    std::memcpy(channelKey, m_response + 2, sizeof channelKey);
    const u8 keyType = m_response[1];
    if (OpenAlg::ALG_Decrypt(channelKey, sizeof channelKey, localKey, X_SetupCipher(keyType)) !=
        static_cast<int>(sizeof channelKey))
        return TOKVAR_RESULT_FAILED;
    m_keyId = m_response[0];
    m_keyType = keyType;
    std::memcpy(m_channelKey, channelKey, sizeof m_channelKey);
    // The reply still holds the encrypted key, so it is wiped once the key has been taken.
    OPENSSL_cleanse(m_response, m_responseLen);
    m_bEncrypted = 1;
    return TOKVAR_SW_OK;
}

u32 CTokvarDeviceComm::Execute_Encrypt(u8* cmd, u32 len, u8* rsp, u32* rspLen)
{
    // The cap keeps header, command and padding growth inside wrapped: at most 8192 - 7 - 16 =
    // 8169 plain bytes.
    if ((cmd == nullptr && len != 0) || len > kWrapBuffer - kWrapHeader - kCipherBlockMax) {
        m_lastStatus = TOKVAR_ERR_GENERAL;
        return TOKVAR_RESULT_FAILED;
    }
    u8 wrapped[kWrapBuffer];
    const size_t used = kWrapHeader + len + kCipherBlockMax;
    // Only the used part is zeroed and later wiped; bytes 2 and 4 of the header stay 0.
    std::memset(wrapped, 0, used);
    CWipeOnExit wipe(wrapped, used);
    wrapped[0] = 0xE0;
    wrapped[1] = 0xFE;
    wrapped[3] = m_keyId;
    if (len != 0)
        std::memcpy(wrapped + kWrapHeader, cmd, len);
    const unsigned int cipher = X_WrapCipher(m_keyType);
    // The body is encrypted in place after the header, and its new length is written to bytes 5
    // and 6.
    const int bodyLen = OpenAlg::ALG_Encrypt(wrapped + kWrapHeader, static_cast<int>(len), m_channelKey, cipher);
    if (bodyLen < 0) {
        m_lastStatus = TOKVAR_ERR_GENERAL;
        return static_cast<u32>(bodyLen);
    }
    UInt16ToBytes(static_cast<u16>(bodyLen), wrapped + 5);

    const u32 outer = Execute_Plain(wrapped, kWrapHeader + static_cast<u32>(bodyLen), rsp, rspLen);
    // Only a reply made of whole 8-byte blocks is decrypted; the inner status word at its end
    // replaces the outer one. An outer status that is not OK, or a reply of another size, returns
    // the outer word with m_lastStatus set to TOKVAR_ERR_GENERAL.
    if (outer == TOKVAR_SW_OK && *rspLen >= 8 && *rspLen % 8 == 0) {
        const int plainLen = OpenAlg::ALG_Decrypt(rsp, static_cast<int>(*rspLen), m_channelKey, cipher);
        if (plainLen < 0) {
            m_lastStatus = TOKVAR_ERR_GENERAL;
            return TOKVAR_RESULT_FAILED;
        }
        if (plainLen >= 2) {
            const u32 sw = (static_cast<u32>(rsp[plainLen - 2]) << 8) | rsp[plainLen - 1];
            *rspLen = static_cast<u32>(plainLen) - 2;
            m_lastStatus = TOKVAR_ERR_SW_BASE + sw;
            return sw;
        }
        *rspLen = static_cast<u32>(plainLen);
        m_lastStatus = TOKVAR_ERR_SW_BASE + TOKVAR_SW_OK;
        return TOKVAR_SW_OK;
    }
    m_lastStatus = TOKVAR_ERR_GENERAL;
    return outer;
}

// ---- token files and device data ------------------------------------------------------------

u32 CTokvarDeviceComm::SelectFile(u32 fileId)
{
    // The file id travels as two big-endian bytes; only its low 16 bits count.
    u8 cmd[] = {0x00, 0xA4, 0x00, 0x00, 0x02, static_cast<u8>(fileId >> 8), static_cast<u8>(fileId)};
    return Execute(cmd, sizeof cmd) == TOKVAR_SW_OK ? 0 : m_lastStatus;
}

void CTokvarDeviceComm::SetUnit(u8 unit)
{
    // Clamping to kMinUnit..kMaxUnit keeps the unit from being 0 and keeps a full piece within the
    // TransferFile command buffer, which is sized for kMaxUnit.
    u8 bounded = unit < kMinUnit ? kMinUnit : unit > kMaxUnit ? kMaxUnit : unit;
    if (bounded != unit)
        QLB_TRACE(g_DevSockTrace, 3, "transfer unit %u of the token taken as %u\n", unit, bounded);
    m_cosUnit = bounded;
}

u32 CTokvarDeviceComm::GetCOSBuffSize()
{
    u8 cmd[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
    if (Execute(cmd, sizeof cmd) != TOKVAR_SW_OK)
        return m_lastStatus;
    // The reply only has to reach the unit byte here, whereas GetDevShellNum requires the full
    // kDeviceInfoLen.
    if (m_responseLen <= kDeviceInfoUnit) {
        m_lastStatus = TOKVAR_ERR_INVALID_DATA;
        return m_lastStatus;
    }
    SetUnit(m_response[kDeviceInfoUnit] & 0x7F);
    return 0;
}

u32 CTokvarDeviceComm::ReadBin(u32 offset, u32 len, u8* out) { return TransferFile(false, offset, len, out); }

u32 CTokvarDeviceComm::UpdateBin(u32 offset, u32 len, const u8* data)
{
    return TransferFile(true, offset, len, const_cast<u8*>(data));
}

u32 CTokvarDeviceComm::TransferFile(bool write, u32 offset, u32 len, u8* buffer)
{
    if (len == 0)
        return 0;
    // Offsets travel as 16 bits in P1-P2; a transfer that would run past them would wrap round
    // to the start of the file.
    if (buffer == nullptr || offset > 0xFFFF || len > 0x10000 - offset) {
        m_lastStatus = TOKVAR_ERR_INVALID_PARAM;
        return m_lastStatus;
    }
    // The unit is fetched on the first transfer and then kept until SetUnit runs again.
    if (m_cosUnit == 0) {
        const u32 rc = GetCOSBuffSize();
        if (rc != 0)
            return rc;
    }
    // For example, unit 2 gives 256-byte pieces, sent with the extended length 00 01 00; pieces
    // under 256 bytes use a one-byte length.
    u32 chunk = m_cosUnit * kUnitBytes;
    const u32 fallback = write ? kWriteFallback : kReadFallback;
    u8 cmd[7 + kMaxUnit * kUnitBytes];
    CWipeOnExit wipe(cmd, sizeof cmd);
    for (u32 done = 0; done < len;) {
        // A piece is the rest of the transfer or one chunk, whichever is smaller; the check above
        // keeps offset + done within 16 bits.
        const u32 piece = len - done < chunk ? len - done : chunk;
        u32 n = 0;
        cmd[n++] = 0x00;
        cmd[n++] = write ? 0xD6 : 0xB0;
        UInt16ToBytes(static_cast<u16>(offset + done), cmd + n);
        n += 2;
        if (piece < 256) {
            cmd[n++] = static_cast<u8>(piece);
        } else {
            cmd[n++] = 0x00;
            UInt16ToBytes(static_cast<u16>(piece), cmd + n);
            n += 2;
        }
        if (write) {
            std::memcpy(cmd + n, buffer + done, piece);
            n += piece;
        }
        const u32 sw = Execute(cmd, n);
        // A read counts only when the reply holds the whole piece.
        if (sw == TOKVAR_SW_OK && (write || m_responseLen >= piece)) {
            if (!write)
                GetData(buffer + done, piece);
            done += piece;
            continue;
        }
        // A piece that came back short is a failed piece: its missing bytes are never taken
        // from whatever the reply buffer held before.
        if (sw == TOKVAR_SW_OK)
            m_lastStatus = TOKVAR_ERR_INVALID_DATA;
        // A refused piece is retried once at the fallback size unless the chunk is already that
        // small. A second refusal, or TOKVAR_SW_NO_RETRY, ends the transfer with m_lastStatus, and
        // pieces already done stay done.
        if (sw == TOKVAR_SW_NO_RETRY || chunk <= fallback)
            return m_lastStatus;
        chunk = fallback;
    }
    return 0;
}

u32 CTokvarDeviceComm::GetDevShellNum(char* serial, u8* pinChanged)
{
    u8 cmd[] = {0xF0, 0xF6, 0x00, 0x00, 0x00};
    if (Execute(cmd, sizeof cmd) != TOKVAR_SW_OK)
        return m_lastStatus;
    // The serial and unit are taken only from a full device-info reply.
    if (m_responseLen < kDeviceInfoLen) {
        m_lastStatus = TOKVAR_ERR_INVALID_DATA;
        return m_lastStatus;
    }
    SetUnit(m_response[kDeviceInfoUnit] & 0x7F);
    if (serial != nullptr)
        std::memcpy(serial, m_response + kDeviceInfoSerial, 16);
    // This select changes the token's current file.
    if (SelectFile(TOKVAR_INSIDE_FILE_CONFIG) != 0)
        return m_lastStatus;
    u8 unused[4];
    ReadBin(168, sizeof unused, unused);
    u8 info[kTokenInfoLen] = {};
    if (ReadBin(kTokenInfoOffset, sizeof info, info) != 0)
        std::memset(info, 0, sizeof info);
    const u32 flags = QLB::Helper::LittleEndian::UInt32FromBytes(info + kTokenInfoFlags);
    if (pinChanged != nullptr)
        *pinChanged = (flags & kFlagUserPinMustChange) ? 0 : 1;
    return 0;
}

u32 CTokvarDeviceComm::GetDevCustomID(QLB::CStringA& code)
{
    if (!IsOpen())
        return TOKVAR_ERR_GENERAL;
    // The DF is selected before the format-info file, and the channel is restarted before the
    // customer code is read from offset 4; code is set only when that read succeeds.
    u32 rc = SelectFile(TOKVAR_INSIDE_FILE_DF);
    if (rc == 0)
        rc = SelectFile(TOKVAR_INSIDE_FILE_FORMATINFO);
    if (rc != 0)
        return rc;
    StartEncryptSession();
    u8 customer[4];
    rc = ReadBin(4, sizeof customer, customer);
    if (rc == 0)
        code = QLB::CStringA(reinterpret_cast<const char*>(customer), sizeof customer);
    return rc;
}

// ---- records parked by clients --------------------------------------------------------------

void CTokvarDeviceComm::SavePinCache(const u8* record)
{
    // The old record is wiped first. record must hold a big-endian length followed by the
    // encrypted PIN and the masked key, each at its field's full size.
    OPENSSL_cleanse(&m_pinCache, sizeof m_pinCache);
    m_pinCache.plainLength = UInt32FromBytes(record);
    std::memcpy(m_pinCache.encryptedPin, record + 4, sizeof m_pinCache.encryptedPin);
    std::memcpy(m_pinCache.maskedKey, record + 4 + sizeof m_pinCache.encryptedPin, sizeof m_pinCache.maskedKey);
}

u32 CTokvarDeviceComm::GetPinCache(u8* out) const
{
    // Writes the layout SavePinCache reads and returns its length; out must hold the full record.
    UInt32ToBytes(m_pinCache.plainLength, out);
    std::memcpy(out + 4, m_pinCache.encryptedPin, sizeof m_pinCache.encryptedPin);
    std::memcpy(out + 4 + sizeof m_pinCache.encryptedPin, m_pinCache.maskedKey, sizeof m_pinCache.maskedKey);
    return TOKVAR_PIN_RECORD_LEN;
}

void CTokvarDeviceComm::SaveSafeInitDevInfo(const u8* record)
{
    // record is read for exactly sizeof m_safeInitInfo bytes.
    std::memset(m_safeInitInfo, 0, sizeof m_safeInitInfo);
    std::memcpy(m_safeInitInfo, record, sizeof m_safeInitInfo);
}

u32 CTokvarDeviceComm::GetSafeInitDevInfo(u8* out) const
{
    std::memcpy(out, m_safeInitInfo, sizeof m_safeInitInfo);
    return TOKVAR_SAFEINITINFO_LEN;
}
