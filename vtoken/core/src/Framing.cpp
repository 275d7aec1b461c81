/*
 * Carries APDUs between a host and the token over three device framings: HID reports, CCID
 * messages and bulk-only wrappers. HostOut takes the host's transfers, and each framing rebuilds a
 * whole APDU and runs it through RunApdu. It then queues reply messages, which HostIn hands back
 * in order. The base keeps the reply queue and the read position in its front message, and each
 * Reset also drops a partial request. Fault settings are read and cleared along the way.
 */
#include "vtoken/Framing.h"

#include <algorithm>
#include <cstring>

namespace VToken {

std::unique_ptr<CDeviceFraming> CDeviceFraming::Make(ETransport t, IApduSink& token, SFaultPlan& faults)
{
    switch (t) {
    case ETransport::kHid: return std::make_unique<CHidFraming>(token, faults);
    case ETransport::kCcid: return std::make_unique<CCcidFraming>(token, faults);
    case ETransport::kBot: return std::make_unique<CBotFraming>(token, faults);
    }
    return nullptr;
}

size_t CDeviceFraming::HostIn(uint8_t* buf, size_t cap)
{
    if (m_in.empty())
        return 0;
    Bytes& msg = m_in.front();
    // A message is handed out in pieces of at most cap bytes. A queued empty message is popped by
    // one call that returns 0, which is how an empty data phase reaches the host.
    size_t n = std::min(cap, msg.size() - m_inPos);
    if (n)
        std::memcpy(buf, msg.data() + m_inPos, n);
    m_inPos += n;
    if (m_inPos >= msg.size()) {
        m_in.pop_front();
        m_inPos = 0;
    }
    return n;
}

void CDeviceFraming::Reset()
{
    m_in.clear();
    m_inPos = 0;
}

Bytes CDeviceFraming::RunApdu(const uint8_t* apdu, size_t len)
{
    Bytes reply = m_token.Exchange(apdu, len);
    // The short fault cuts the reply to shortLen bytes. Otherwise the oversize fault pads zeros
    // ahead of the last two bytes up to oversizeLen, so a 5-byte reply with oversizeLen 8 gets
    // three zeros inserted at index 3.
    if (SFaultPlan::Take(m_faults.shortReplies))
        reply.resize(std::min<size_t>(reply.size(), m_faults.shortLen));
    else if (SFaultPlan::Take(m_faults.oversizeReplies) && reply.size() < m_faults.oversizeLen)
        reply.insert(reply.end() - std::min<size_t>(reply.size(), 2), m_faults.oversizeLen - reply.size(), 0);
    return reply;
}

// ---- HID: 64-byte reports, byte 3 counts the APDU bytes in the report ----

void CHidFraming::Reset()
{
    CDeviceFraming::Reset();
    m_request.clear();
    m_assembling = false;
}

void CHidFraming::HostOut(const uint8_t* d, size_t len)
{
    // In an outgoing report, the low five bits of byte 0 and byte 1 give the request's total
    // length. Byte 2 is the report index and byte 3 the count of APDU bytes starting at byte 4.
    size_t count = len >= 4 ? d[3] : 0;
    if (len < 4 || count > Hid::kReportData || 4 + count > len) {
        m_assembling = false;   // a report that cannot be read ends the request it belonged to
        return;
    }
    // Index 0 starts a new request and drops any partial one; bytes 0x01 and 0x05 announce 261
    // bytes.
    if (d[2] == 0) {
        m_assembling = true;
        m_request.clear();
        m_expected = (static_cast<size_t>(d[0] & 0x1F) << 8) | d[1];
        m_nextReport = 0;
    }
    // A report out of sequence, or with no request started, abandons the request until the host
    // starts again at index 0.
    if (!m_assembling || d[2] != (m_nextReport & 0xFF)) {
        m_assembling = false;
        return;
    }
    ++m_nextReport;
    m_request.insert(m_request.end(), d + 4, d + 4 + count);
    if (m_request.size() > m_expected) {
        m_assembling = false;
        return;
    }
    // The request ends at the last-report flag or when the announced length is reached. Ending
    // short of that length drops it without any reply.
    if ((d[0] & Hid::kLastReport) || m_request.size() == m_expected) {
        m_assembling = false;
        if (m_request.size() != m_expected)
            return;
        Bytes reply = RunApdu(m_request.data(), m_request.size());
        // Busy reports go ahead of the real reply and are cleared, so only this request gets them.
        for (uint32_t i = 0, n = m_faults.hidBusy; i < n; ++i)
            QueueReply(Bytes{Hid::kBusy}, false);
        m_faults.hidBusy = 0;
        QueueReply(reply, SFaultPlan::Take(m_faults.hidBadCount));
    }
}

void CHidFraming::QueueReply(const Bytes& reply, bool badCount)
{
    // Replies are cut to kMaxReply. An empty reply still yields one report with count 0 and the
    // last flag, because the loop body always runs once.
    size_t total = std::min(reply.size(), Hid::kMaxReply);
    size_t pos = 0;
    unsigned index = 0;
    do {
        size_t n = std::min(Hid::kReportData, total - pos);
        bool last = pos + n >= total;
        Bytes report(Hid::kReportSize, 0);
        report[0] = static_cast<uint8_t>(((total >> 8) & 0x7F) | (last ? Hid::kLastReport : 0));
        report[1] = static_cast<uint8_t>(total);
        report[2] = static_cast<uint8_t>(index);
        report[3] = static_cast<uint8_t>(badCount && index == 0 ? Hid::kReportData + 1 : n);
        std::memcpy(&report[4], reply.data() + pos, n);
        Queue(std::move(report));
        pos += n;
        ++index;
    } while (pos < total);
}

// ---- CCID: PC_to_RDR_XfrBlock in, RDR_to_PC_DataBlock out ----

void CCcidFraming::Reset()
{
    CDeviceFraming::Reset();
    m_request.clear();
}

void CCcidFraming::QueueMessage(uint8_t type, uint8_t seq, uint8_t status, const Bytes& data)
{
    Bytes m(Ccid::kHeader + data.size(), 0);
    m[0] = type;
    PutLE32(&m[1], static_cast<uint32_t>(data.size()));
    m[6] = seq;
    m[7] = status;
    m[8] = status == Ccid::kTimeExtension ? 1 : 0;   // bError of a wait message: BWI multiplier
    std::copy(data.begin(), data.end(), m.begin() + Ccid::kHeader);
    Queue(std::move(m));
}

void CCcidFraming::HostOut(const uint8_t* d, size_t len)
{
    m_request.insert(m_request.end(), d, d + len);
    // The host's bytes form a stream. Each pass cuts one whole message off the front, using the
    // little-endian length at byte 1, so one transfer may carry several messages or part of one.
    while (m_request.size() >= Ccid::kHeader) {
        size_t body = GetLE32(&m_request[1]);
        // A length above kMaxMessage is answered with the header's sequence byte, and everything
        // buffered is dropped, including any later messages.
        if (body > Ccid::kMaxMessage) {
            QueueMessage(Ccid::kSlotStatus, m_request[6], Ccid::kCommandFailed, {});
            m_request.clear();
            return;
        }
        if (m_request.size() < Ccid::kHeader + body)
            return;
        Bytes message(m_request.begin(), m_request.begin() + Ccid::kHeader + body);
        m_request.erase(m_request.begin(), m_request.begin() + Ccid::kHeader + body);
        Answer(message);
    }
}

void CCcidFraming::Answer(const Bytes& m)
{
    uint8_t seq = m[6];
    switch (m[0]) {
    case Ccid::kXfrBlock: {
        Bytes reply = RunApdu(m.data() + Ccid::kHeader, m.size() - Ccid::kHeader);
        for (uint32_t i = 0, n = m_faults.ccidWait; i < n; ++i)
            QueueMessage(Ccid::kDataBlock, seq, Ccid::kTimeExtension, {});
        m_faults.ccidWait = 0;
        QueueMessage(Ccid::kDataBlock, seq, 0, reply);
        break;
    }
    case Ccid::kIccPowerOn:
        QueueMessage(Ccid::kDataBlock, seq, 0, Bytes{0x3B, 0x00});   // minimal answer-to-reset
        break;
    case Ccid::kIccPowerOff:
    case Ccid::kGetSlotStatus:
        QueueMessage(Ccid::kSlotStatus, seq, 0, {});
        break;
    default:
        QueueMessage(Ccid::kSlotStatus, seq, Ccid::kCommandFailed, {});
        break;
    }
}

// ---- Bulk-only: F1 carries the APDU out, F2 fetches the reply, each closed by a status ----

void CBotFraming::Reset()
{
    CDeviceFraming::Reset();
    m_dataOut = false;
    m_apdu.clear();
    m_reply.clear();
    m_haveReply = false;
}

void CBotFraming::QueueCsw(uint32_t tag, uint32_t residue, uint8_t status)
{
    Bytes csw(Bot::kCswSize, 0);
    std::memcpy(csw.data(), "USBS", 4);
    PutLE32(&csw[4], tag);
    PutLE32(&csw[8], residue);
    csw[12] = status;
    if (SFaultPlan::Take(m_faults.badCsw)) {
        switch (m_faults.cswKind) {
        case ECswFault::kStatus: csw[12] = Bot::kStatusFailed; break;
        case ECswFault::kSignature: csw[3] = 'X'; break;
        case ECswFault::kLength: csw.pop_back(); break;
        }
    }
    Queue(std::move(csw));
}

void CBotFraming::HostOut(const uint8_t* d, size_t len)
{
    // During a data-out phase every transfer counts as APDU data, even one shaped like a command
    // wrapper. Bytes past the announced length are dropped.
    if (m_dataOut) {
        m_apdu.insert(m_apdu.end(), d, d + std::min(len, m_need - m_apdu.size()));
        if (m_apdu.size() < m_need)
            return;
        m_dataOut = false;
        m_reply = RunApdu(m_apdu.data(), m_apdu.size());
        m_haveReply = true;
        QueueCsw(m_tag, 0, 0);
        return;
    }
    if (len != Bot::kCbwSize || std::memcmp(d, "USBC", 4) != 0)
        return;   // not a command wrapper: a real device would stall, the host sees nothing
    // The wrapper keeps its tag at offset 4 and its data length at 8. The direction is bit 7 of
    // byte 12 and the operation is byte 15.
    uint32_t tag = GetLE32(d + 4);
    uint32_t dataLen = GetLE32(d + 8);
    uint8_t op = d[15];
    if (op == Bot::kSendApdu && !(d[12] & 0x80)) {
        m_tag = tag;
        m_need = dataLen;
        m_apdu.clear();
        m_dataOut = true;
        // A zero-length APDU runs at once through the data-out path, since no data transfer will
        // follow.
        if (m_need == 0)
            HostOut(nullptr, 0);
        return;
    }
    if (op == Bot::kReadReply && (d[12] & 0x80)) {
        // With no pending reply, the host gets an empty data phase and a failed status whose
        // residue is the full length.
        if (!m_haveReply) {
            Queue(Bytes());
            QueueCsw(tag, dataLen, Bot::kStatusFailed);
            return;
        }
        // The data phase carries the reply's length ahead of the reply.
        Bytes data(2);
        PutBE16(data.data(), static_cast<uint32_t>(m_reply.size()));
        data.insert(data.end(), m_reply.begin(), m_reply.end());
        Wipe(m_reply);
        m_haveReply = false;
        uint8_t status = 0;
        // A 10-byte reply gives 12 data bytes. A 64-byte request leaves residue 52, while an
        // 8-byte request cuts the data to 8 with a phase error. The reply is wiped after one read,
        // so a second read fails.
        if (data.size() > dataLen) {
            data.resize(dataLen);
            status = Bot::kStatusPhaseError;
        }
        uint32_t residue = dataLen - static_cast<uint32_t>(data.size());
        Queue(std::move(data));
        QueueCsw(tag, residue, status);
        return;
    }
    QueueCsw(tag, dataLen, Bot::kStatusFailed);
}

}  // namespace VToken
