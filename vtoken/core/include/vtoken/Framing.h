// The token's side of the three USB framings: bytes the host writes to the OUT endpoint come in
// through HostOut, whole APDUs go to the token, and the reply messages wait in a queue that
// HostIn hands to the host's reads of the IN endpoint.
#pragma once

#include "vtoken/Faults.h"
#include "vtoken/TokenFolder.h"
#include "vtoken/VirtualToken.h"

#include <deque>
#include <memory>

namespace VToken {

namespace Hid {
constexpr size_t kReportSize = 64;
constexpr size_t kReportData = 60;
constexpr uint8_t kLastReport = 0x80;
constexpr uint8_t kBusy = 0x60;
constexpr size_t kMaxReply = 0x7FFF;   // 15 bits announce the length
}  // namespace Hid

namespace Ccid {
constexpr size_t kHeader = 10;
constexpr uint8_t kXfrBlock = 0x6F;
constexpr uint8_t kIccPowerOn = 0x62;
constexpr uint8_t kIccPowerOff = 0x63;
constexpr uint8_t kGetSlotStatus = 0x65;
constexpr uint8_t kDataBlock = 0x80;
constexpr uint8_t kSlotStatus = 0x81;
constexpr uint8_t kTimeExtension = 0x80;   // bStatus of a wait message
constexpr uint8_t kCommandFailed = 0x40;
constexpr size_t kMaxMessage = 0x10000;    // larger requests are refused, not buffered
}  // namespace Ccid

namespace Bot {
constexpr size_t kCbwSize = 31;
constexpr size_t kCswSize = 13;
constexpr uint8_t kSendApdu = 0xF1;
constexpr uint8_t kReadReply = 0xF2;
constexpr uint8_t kStatusFailed = 1;
constexpr uint8_t kStatusPhaseError = 2;
}  // namespace Bot

class CDeviceFraming {
public:
    CDeviceFraming(IApduSink& token, SFaultPlan& faults) : m_token(token), m_faults(faults) {}
    virtual ~CDeviceFraming() = default;

    virtual void HostOut(const uint8_t* data, size_t len) = 0;
    bool HasIn() const { return !m_in.empty(); }
    // Moves up to cap bytes of the next reply message; what does not fit stays for the next read.
    size_t HostIn(uint8_t* buf, size_t cap);
    // Forgets half-received requests and queued replies (as a power cycle does).
    virtual void Reset();

    static std::unique_ptr<CDeviceFraming> Make(ETransport t, IApduSink& token, SFaultPlan& faults);

protected:
    Bytes RunApdu(const uint8_t* apdu, size_t len);
    void Queue(Bytes message) { m_in.push_back(std::move(message)); }

    IApduSink& m_token;
    SFaultPlan& m_faults;

private:
    std::deque<Bytes> m_in;
    size_t m_inPos = 0;
};

class CHidFraming : public CDeviceFraming {
public:
    using CDeviceFraming::CDeviceFraming;
    void HostOut(const uint8_t* data, size_t len) override;
    void Reset() override;

private:
    void QueueReply(const Bytes& reply, bool badCount);
    Bytes m_request;
    size_t m_expected = 0;
    unsigned m_nextReport = 0;
    bool m_assembling = false;
};

class CCcidFraming : public CDeviceFraming {
public:
    using CDeviceFraming::CDeviceFraming;
    void HostOut(const uint8_t* data, size_t len) override;
    void Reset() override;

private:
    void Answer(const Bytes& message);
    void QueueMessage(uint8_t type, uint8_t seq, uint8_t status, const Bytes& data);
    Bytes m_request;
};

class CBotFraming : public CDeviceFraming {
public:
    using CDeviceFraming::CDeviceFraming;
    void HostOut(const uint8_t* data, size_t len) override;
    void Reset() override;

private:
    void QueueCsw(uint32_t tag, uint32_t residue, uint8_t status);
    bool m_dataOut = false;
    uint32_t m_tag = 0;
    size_t m_need = 0;
    Bytes m_apdu;
    Bytes m_reply;
    bool m_haveReply = false;
};

}  // namespace VToken
