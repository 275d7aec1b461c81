// File ids of the token and the layout of the files the host reads by offset.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VToken {

namespace FileId {
constexpr uint16_t kMaster = 0x3F00;
constexpr uint16_t kAppDir = 0xDF20;
constexpr uint16_t kAppDirAlias = 0xDDFF;
constexpr uint16_t kFormatInfo = 0xA310;
constexpr uint16_t kConfig = 0xA311;
constexpr uint16_t kObjectDir = 0xA312;
constexpr uint16_t kPrivateBlocks = 0xA313;
constexpr uint16_t kPublicBlocks = 0xA314;
constexpr uint16_t kConfigProbe = 0x5031;
}  // namespace FileId

namespace FileLayout {
constexpr size_t kA310Size = 32;
constexpr size_t kA310Customer = 4;   // 4 ASCII characters
constexpr size_t kA311Size = 256;
constexpr size_t kA311TokenInfo = 4;  // 160-byte token-information block
constexpr size_t kA312Size = 256;
}  // namespace FileLayout

// Offsets inside the token-information block of A311 (numbers little-endian).
namespace TokenInfo {
constexpr size_t kLabel = 0;          // 32 characters
constexpr size_t kManufacturer = 32;  // 32
constexpr size_t kModel = 64;         // 16
constexpr size_t kSerial = 80;        // 16
constexpr size_t kFlags = 96;         // 0x80000: the user PIN must be changed
constexpr size_t kMaxSessions = 100;
constexpr size_t kSessions = 104;
constexpr size_t kMaxRwSessions = 108;
constexpr size_t kRwSessions = 112;
constexpr size_t kMaxPin = 116;
constexpr size_t kMinPin = 120;
constexpr size_t kTotalPublic = 124;
constexpr size_t kFreePublic = 128;
constexpr size_t kTotalPrivate = 132;
constexpr size_t kFreePrivate = 136;
constexpr size_t kHwVersion = 140;
constexpr size_t kFwVersion = 142;
constexpr size_t kTime = 144;         // 16 characters
constexpr size_t kSize = 160;
static_assert(kTime + 16 == kSize, "token-information block is 160 bytes");
}  // namespace TokenInfo

// The 92-byte reply of the device-information command.
namespace DeviceInfo {
constexpr size_t kSize = 92;
constexpr size_t kModel = 4;          // 4 ASCII characters
constexpr size_t kSerial = 52;        // 16 bytes
constexpr size_t kUnit = 76;          // low 7 bits: transfer unit in steps of 128 bytes
constexpr size_t kOptions = 77;
static_assert(kSerial + 16 <= kUnit, "serial number ends before the unit byte");
}  // namespace DeviceInfo

}  // namespace VToken
