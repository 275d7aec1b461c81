// One virtual token: its files, keys, channel and command table behind a single entry point
// that takes a command APDU and gives the reply bytes. Not thread-safe: its owner serialises.
#pragma once

#include "vtoken/Channel.h"
#include "vtoken/CommandTable.h"
#include "vtoken/Faults.h"
#include "vtoken/FileSystem.h"
#include "vtoken/KeyStore.h"
#include "vtoken/Profile.h"
#include "vtoken/TokenFolder.h"

#include <deque>

namespace VToken {

// What the host asked and what the token said. Wrapped commands are recorded by their plain
// inner command; everything else as it came.
struct STranscriptEntry {
    uint64_t seq = 0;
    bool wrapped = false;
    Bytes apdu;
    uint16_t sw = 0;
    uint32_t dataLen = 0;
};

enum class EKeyEvent : uint8_t { kNone, kPressed, kCancelled };

class IApduSink {
public:
    virtual ~IApduSink() = default;
    virtual Bytes Exchange(const uint8_t* apdu, size_t len) = 0;
};

class CVirtualToken : public IApduSink {
public:
    // A folder that already holds files restores them; otherwise the profile's files are used
    // (and written to the folder when there is one).
    explicit CVirtualToken(CTokenProfile profile, CTokenFolder folder = CTokenFolder());

    Bytes Exchange(const uint8_t* apdu, size_t len) override;
    // Runs a command that arrived inside a wrapped one; recorded as the exchange's command.
    SReply RunInner(const Bytes& apdu);

    // As after losing power: no channel, no current file.
    void PowerCycle();

    CCommandTable& Commands() { return m_commands; }
    CTokenFileSystem& Files() { return m_files; }
    CKeyStore& Keys() { return m_keys; }
    CSecureChannel& Channel() { return m_channel; }
    SFaultPlan& Faults() { return m_faults; }
    const CTokenProfile& Profile() const { return m_profile; }
    const CTokenFolder& Folder() const { return m_folder; }

    uint64_t ApduCount() const { return m_apduCount; }
    uint64_t SetupCount() const { return m_setupCount; }
    void CountSetup() { ++m_setupCount; }
    const std::deque<STranscriptEntry>& Transcript() const { return m_transcript; }
    void ClearTranscript() { m_transcript.clear(); }

    // The token's own key, for commands that wait on the user.
    void PressKey() { m_keyEvent = EKeyEvent::kPressed; }
    void CancelKey() { m_keyEvent = EKeyEvent::kCancelled; }
    EKeyEvent TakeKeyEvent()
    {
        EKeyEvent e = m_keyEvent;
        m_keyEvent = EKeyEvent::kNone;
        return e;
    }
    EKeyEvent PeekKeyEvent() const { return m_keyEvent; }

    static constexpr size_t kTranscriptLimit = 4096;

private:
    void Dispatch(const SApdu& apdu, SReply& reply);
    void Record(bool wrapped, const uint8_t* apdu, size_t len, const SReply& reply);

    CTokenProfile m_profile;
    CTokenFolder m_folder;
    CCommandTable m_commands;
    CTokenFileSystem m_files;
    CKeyStore m_keys;
    CSecureChannel m_channel;
    SFaultPlan m_faults;
    std::deque<STranscriptEntry> m_transcript;
    uint64_t m_apduCount = 0;
    uint64_t m_setupCount = 0;
    uint64_t m_seq = 0;
    bool m_innerRecorded = false;
    int m_depth = 0;
    EKeyEvent m_keyEvent = EKeyEvent::kNone;
};

}  // namespace VToken
