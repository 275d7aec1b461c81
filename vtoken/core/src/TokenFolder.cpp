/*
 * Keeps each virtual token in a folder on disk. token.conf holds the plug settings that SPlugSpec
 * writes and reads as key=value lines, and token.profile holds the profile text. files/ holds one
 * file per token file plus a .complete marker, and keys/ holds secret files. Writes go to a
 * temporary file that is then renamed over the target. PrepareTokenFolder sets a folder up,
 * LoadTokenFolder reads it back, and CBusFolder lists the folders under a root that hold a
 * token.conf.
 */
#include "vtoken/TokenFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace VToken {

const char* TransportName(ETransport t)
{
    switch (t) {
    case ETransport::kHid: return "hid";
    case ETransport::kCcid: return "ccid";
    case ETransport::kBot: return "bot";
    }
    return "?";
}

bool ParseTransport(const std::string& name, ETransport& out)
{
    if (name == "hid")
        out = ETransport::kHid;
    else if (name == "ccid")
        out = ETransport::kCcid;
    else if (name == "bot")
        out = ETransport::kBot;
    else
        return false;
    return true;
}

uint8_t TransportClass(ETransport t)
{
    switch (t) {
    case ETransport::kHid: return 3;
    case ETransport::kCcid: return 11;
    case ETransport::kBot: return 8;
    }
    return 0;
}

static bool X_Unsigned(const std::string& s, int base, unsigned long max, unsigned long& out)
{
    // Signs are refused up front because strtoul accepts them and would turn "-1" into a huge
    // value.
    if (s.empty() || s[0] == '-' || s[0] == '+')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(s.c_str(), &end, base);
    if (errno != 0 || *end != '\0' || v > max)
        return false;
    out = v;
    return true;
}

bool SPlugSpec::Set(const std::string& key, const std::string& value)
{
    unsigned long v = 0;
    if (key == "transport")
        return ParseTransport(value, transport);
    if (key == "bus") {
        if (!X_Unsigned(value, 10, 255, v) || v == 0)
            return false;
        bus = static_cast<uint8_t>(v);
        return true;
    }
    if (key == "ports") {
        std::vector<uint8_t> p;
        std::istringstream in(value);
        std::string part;
        // Ports are a dotted path of values from 1 to 255. "1.4.2" gives three tiers, an empty
        // part as in "1..2" fails, and a trailing dot adds no part.
        while (std::getline(in, part, '.')) {
            if (!X_Unsigned(part, 10, 255, v) || v == 0)
                return false;
            p.push_back(static_cast<uint8_t>(v));
        }
        if (p.empty() || p.size() > 7)   // USB allows at most seven tiers of ports
            return false;
        ports = p;
        return true;
    }
    if (key == "pid" || key == "vid") {
        // An optional 0x prefix is stripped, and the rest must be hex no larger than 0xFFFF.
        std::string hex = value.compare(0, 2, "0x") == 0 ? value.substr(2) : value;
        if (!X_Unsigned(hex, 16, 0xFFFF, v))
            return false;
        (key == "pid" ? productId : vendorId) = static_cast<uint16_t>(v);
        return true;
    }
    if (key == "plugged") {
        if (value != "0" && value != "1")
            return false;
        plugged = value == "1";
        return true;
    }
    return false;
}

std::string SPlugSpec::ToText() const
{
    std::ostringstream s;
    // The output uses only the keys and formats that Set accepts, with vid and pid as four
    // lowercase hex digits, so FromText reads it back.
    s << "transport=" << TransportName(transport) << "\nbus=" << unsigned(bus) << "\nports=";
    for (size_t i = 0; i < ports.size(); ++i)
        s << (i ? "." : "") << unsigned(ports[i]);
    char vid[8], pid[8];
    std::snprintf(vid, sizeof vid, "%04x", vendorId);
    std::snprintf(pid, sizeof pid, "%04x", productId);
    s << "\nvid=" << vid << "\npid=" << pid << "\nplugged=" << (plugged ? 1 : 0) << "\n";
    return s.str();
}

bool SPlugSpec::FromText(const std::string& text, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Lines are not trimmed. Keys absent from the text keep their current values.
        if (line.empty() || line[0] == '#')
            continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos || !Set(line.substr(0, eq), line.substr(eq + 1))) {
            error = "bad plug line: " + line;
            return false;
        }
    }
    return true;
}

bool ValidTokenId(const std::string& id)
{
    // Ids are 1 to 32 letters, digits, '-' or '_', so "." and ".." and any name containing '/' are
    // rejected.
    if (id.empty() || id.size() > 32)
        return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_';
    });
}

bool MakeDirs(const std::string& path, unsigned mode)
{
    if (path.empty())
        return false;
    size_t pos = 0;
    while (true) {
        // Each prefix that ends before a '/' is created in turn. The search starts at pos + 1, so
        // a leading '/' never yields an empty part: "/a/b" creates "/a" and then "/a/b".
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (!part.empty() && mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return false;
        if (pos == std::string::npos)
            break;
    }
    // EEXIST is accepted at every level, so this stat catches a path that exists but is not a
    // directory.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteFileAtomic(const std::string& path, const void* data, size_t len, unsigned mode)
{
    std::string tmp = path + ".tmp";
    // O_TRUNC discards a leftover temporary file, and O_NOFOLLOW refuses to write through a
    // symbolic link at that name.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return false;
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            unlink(tmp.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // The rename replaces the target in one step, so readers see either the old or the new
    // content. On any failure the temporary file is removed.
    if (close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

static bool X_ReadAll(const std::string& path, std::string& out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string s;
    char buf[4096];
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    out.swap(s);
    return true;
}

bool CTokenFolder::Create() const
{
    return MakeDirs(m_dir + "/files", 0700) && MakeDirs(m_dir + "/keys", 0700);
}

bool CTokenFolder::ReadText(const char* name, std::string& out) const
{
    return X_ReadAll(m_dir + "/" + name, out);
}

bool CTokenFolder::WriteText(const char* name, const std::string& text, bool secret) const
{
    return WriteFileAtomic(m_dir + "/" + name, text.data(), text.size(), secret ? 0600 : 0644);
}

bool CTokenFolder::HasFiles() const
{
    struct stat st;
    // Only the marker's presence counts; it is written once a full set of files has been saved.
    return stat((m_dir + "/files/.complete").c_str(), &st) == 0;
}

bool CTokenFolder::LoadFiles(std::map<uint16_t, Bytes>& files) const
{
    DIR* d = opendir((m_dir + "/files").c_str());
    if (!d)
        return false;
    std::map<uint16_t, Bytes> loaded;
    bool ok = true;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        Bytes id;
        // Only names of the form XXXX.bin with a hex id are loaded, so the marker and leftover
        // .tmp files are skipped.
        if (name.size() != 8 || name.compare(4, 4, ".bin") != 0 || !FromHex(name.substr(0, 4), id))
            continue;
        std::string content;
        if (!X_ReadAll(m_dir + "/files/" + name, content)) {
            ok = false;
            break;
        }
        loaded[GetBE16(id.data())] = Bytes(content.begin(), content.end());
    }
    closedir(d);
    // files is replaced only if every file was read; one failure leaves it untouched.
    if (ok)
        files.swap(loaded);
    return ok;
}

bool CTokenFolder::SaveFile(uint16_t id, const Bytes& content) const
{
    char name[16];
    std::snprintf(name, sizeof name, "/files/%04X.bin", id);
    return WriteFileAtomic(m_dir + name, content.data(), content.size(), 0600);
}

std::vector<std::string> CBusFolder::TokenIds() const
{
    std::vector<std::string> ids;
    DIR* d = opendir(m_root.c_str());
    if (!d)
        return ids;
    while (dirent* e = readdir(d)) {
        std::string id = e->d_name;
        struct stat st;
        // Only ids with a token.conf count, and the list is sorted so its order is stable.
        if (ValidTokenId(id) && stat((m_root + "/" + id + "/token.conf").c_str(), &st) == 0)
            ids.push_back(id);
    }
    closedir(d);
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace VToken

#include "vtoken/Profile.h"

namespace VToken {

static bool X_RemoveSavedFiles(const CTokenFolder& folder)
{
    std::string dir = folder.Dir() + "/files";
    DIR* d = opendir(dir.c_str());
    if (!d)
        return true;
    bool ok = true;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Removal goes on past failures. It also removes the .complete marker, which makes the
        // token rebuild its files from the profile.
        if (name != "." && name != "..")
            ok = unlink((dir + "/" + name).c_str()) == 0 && ok;
    }
    closedir(d);
    return ok;
}

bool PrepareTokenFolder(const CTokenFolder& folder, const SPlugSpec& spec, const CTokenProfile* profile,
                        bool reset, std::string& error)
{
    if (!folder.Create()) {
        error = "cannot create " + folder.Dir();
        return false;
    }
    std::string existing;
    bool known = folder.ReadText("token.profile", existing);
    // A given profile is written when the folder has none yet or reset is asked, and resetting an
    // existing token first clears its saved files. Without a profile, an existing one is kept, a
    // new folder gets an empty one, and reset has no effect.
    if (profile && (!known || reset)) {
        if (known && !X_RemoveSavedFiles(folder)) {
            error = "cannot reset " + folder.Dir();
            return false;
        }
        if (!folder.WriteText("token.profile", profile->Text())) {
            error = "cannot write the profile into " + folder.Dir();
            return false;
        }
    } else if (!known && !folder.WriteText("token.profile", "")) {
        error = "cannot write the profile into " + folder.Dir();
        return false;
    }
    if (!folder.WriteText("token.conf", spec.ToText())) {
        error = "cannot write " + folder.Dir() + "/token.conf";
        return false;
    }
    return true;
}

bool LoadTokenFolder(const CTokenFolder& folder, SPlugSpec& spec, CTokenProfile& profile, std::string& error)
{
    std::string conf, text;
    if (!folder.ReadText("token.conf", conf)) {
        error = "no token in " + folder.Dir();
        return false;
    }
    if (!spec.FromText(conf, error))
        return false;
    // A missing or unreadable profile leaves the text empty, which Parse accepts.
    folder.ReadText("token.profile", text);
    return profile.Parse(text, error);
}

}  // namespace VToken
