// Values the daemon shares with the token and with the clients of its slot sockets: result
// codes, the maker's USB identity, token file ids and the records clients park in the daemon.
#ifndef ZANB_DAEMON_TOKVARDAEMONDEFS_H
#define ZANB_DAEMON_TOKVARDAEMONDEFS_H

#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;

// Result codes (32-bit). A token's status word SW comes back as TOKVAR_ERR_SW_BASE + SW.
constexpr u32 TOKVAR_ERR_SW_BASE = 0xE0E00000u;
constexpr u32 TOKVAR_ERR_INVALID_PARAM = 0xE0110001u;
constexpr u32 TOKVAR_ERR_INVALID_DATA = 0xE0110002u;
constexpr u32 TOKVAR_ERR_NOT_SUPPORTED = 0xE0110003u;
// The slot holds no PIN record for the asking user.
constexpr u32 TOKVAR_ERR_PIN_NOT_HELD = 0xE0110005u;
constexpr u32 TOKVAR_ERR_GENERAL = 0xE011FFFFu;
constexpr u32 TOKVAR_ERR_NO_DEVICE = 0x8010002Eu;
// An own command whose reply was shorter than its status word.
constexpr u32 TOKVAR_ERR_SHORT_REPLY = 0xE0DFFFFFu;
// The exchange failed before the token gave a status word.
constexpr u32 TOKVAR_RESULT_FAILED = 0xFFFFFFFFu;

constexpr u32 TOKVAR_SW_OK = 0x9000u;
// A refused file piece that a smaller piece would not help.
constexpr u32 TOKVAR_SW_NO_RETRY = 0x6982u;

// True when a result code carries a status word the token answered with.
inline bool TokvarIsTokenStatus(u32 code) { return (code >> 16) == (TOKVAR_ERR_SW_BASE >> 16); }

constexpr u16 TOKVAR_VENDOR_ID = 0x2F91;

constexpr u16 TOKVAR_INSIDE_FILE_DF = 0xDF20;
constexpr u16 TOKVAR_INSIDE_FILE_FORMATINFO = 0xA310;
constexpr u16 TOKVAR_INSIDE_FILE_CONFIG = 0xA311;

// Slot socket: one request of at most this many bytes, one reply of at most as many.
constexpr u32 TOKVAR_SLOT_BUFFER = 2048;

// The daemon's own error reply: a 32-bit code, big-endian, then FF FF.
constexpr u32 TOKVAR_ERROR_REPLY_LEN = 6;

// Private slot commands: 11 11 P1 and the data of P1.
constexpr u8 TOKVAR_SRV_CLA = 0x11;
constexpr u8 TOKVAR_SRV_INS = 0x11;
enum : u8 {
    TOKVAR_SRV_GET_PINFLAG = 0x00,
    TOKVAR_SRV_SET_PINFLAG = 0x01,
    TOKVAR_SRV_CLEAN_CACHE = 0x04,
    TOKVAR_SRV_SAVE_PIN = 0x05,
    TOKVAR_SRV_GET_PIN = 0x06,
    TOKVAR_SRV_SAVE_INITINFO = 0x07,
    TOKVAR_SRV_GET_INITINFO = 0x08,
};

// The PIN cache record as it crosses the slot socket: u32 big-endian length, 32 bytes of
// encrypted PIN, 16 bytes of masked key.
constexpr u32 TOKVAR_PIN_RECORD_LEN = 52;
// The initialisation record, opaque to the daemon.
constexpr u32 TOKVAR_SAFEINITINFO_LEN = 924;

#endif  // ZANB_DAEMON_TOKVARDAEMONDEFS_H
