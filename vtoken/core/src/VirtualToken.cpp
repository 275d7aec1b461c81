/*
 * Ties the token together. The constructor registers the command handlers and fills the file
 * system from saved files or from the profile. Exchange parses each raw APDU and dispatches it,
 * and RunInner runs a command carried inside another one. Each exchange adds one entry to a
 * bounded transcript.
 */
#include "vtoken/VirtualToken.h"

namespace VToken {

CVirtualToken::CVirtualToken(CTokenProfile profile, CTokenFolder folder)
    : m_profile(std::move(profile)), m_folder(std::move(folder))
{
    RegisterFileCommands(m_commands);
    RegisterDeviceCommands(m_commands);
    RegisterChannelCommands(m_commands);

    std::map<uint16_t, Bytes> files;
    // Saved files are used only when the marker exists and all of them load. Otherwise the
    // profile's files are saved, and the marker is written only if every save worked, so a partial
    // save is rebuilt on the next start.
    if (m_folder.Enabled() && m_folder.HasFiles() && m_folder.LoadFiles(files)) {
        m_files.Reset(std::move(files));
    } else {
        m_files.Reset(m_profile.InitialFiles());
        if (m_folder.Enabled() && m_folder.Create()) {
            bool ok = true;
            for (const auto& [id, content] : m_files.All())
                ok = m_folder.SaveFile(id, content) && ok;
            if (ok)
                m_folder.WriteText("files/.complete", "");
        }
    }
    if (m_folder.Enabled()) {
        CTokenFolder f = m_folder;
        // The callback holds its own copy of the folder and saves a file's whole content each time
        // it is handed one.
        m_files.OnChange([f](uint16_t id, const Bytes& content) { f.SaveFile(id, content); });
        m_keys.SetFolder(m_folder);
    }
}

void CVirtualToken::PowerCycle()
{
    m_channel.Drop();
    m_files.Deselect();
}

void CVirtualToken::Dispatch(const SApdu& apdu, SReply& reply)
{
    if (const FCommandHandler* h = m_commands.Find(apdu.cla, apdu.ins))
        (*h)(*this, apdu, reply);
    else
        reply.Fail(m_commands.KnowsClass(apdu.cla) ? Sw::kInsNotSupported : Sw::kClaNotSupported);
}

void CVirtualToken::Record(bool wrapped, const uint8_t* apdu, size_t len, const SReply& reply)
{
    STranscriptEntry e;
    e.seq = ++m_seq;
    e.wrapped = wrapped;
    e.apdu.assign(apdu, apdu + len);
    e.sw = reply.sw;
    e.dataLen = static_cast<uint32_t>(reply.data.size());
    // The transcript keeps at most kTranscriptLimit entries and drops the oldest. It stores the
    // reply's length, not its data.
    if (m_transcript.size() >= kTranscriptLimit)
        m_transcript.pop_front();
    m_transcript.push_back(std::move(e));
}

Bytes CVirtualToken::Exchange(const uint8_t* apdu, size_t len)
{
    ++m_apduCount;
    m_innerRecorded = false;
    SApdu a;
    SReply r;
    if (!ParseApdu(apdu, len, a))
        r.Fail(Sw::kWrongLength);
    else
        Dispatch(a, r);
    if (!m_innerRecorded)
        Record(false, apdu, len, r);
    return r.Serialize();
}

SReply CVirtualToken::RunInner(const Bytes& apdu)
{
    SApdu a;
    SReply r;
    if (!ParseApdu(apdu.data(), apdu.size(), a))
        r.Fail(Sw::kWrongLength);
    else if (m_depth > 0)
        r.Fail(Sw::kConditions);   // a wrapped command inside a wrapped command
    else {
        ++m_depth;
        Dispatch(a, r);
        --m_depth;
    }
    // The entry is recorded even when the command failed. m_innerRecorded then stops Exchange from
    // also recording the outer command.
    Record(true, apdu.data(), apdu.size(), r);
    m_innerRecorded = true;
    return r;
}

}  // namespace VToken
