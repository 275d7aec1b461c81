/*
 * Builds a token profile from key=value text and turns it into the token's first files. Parse
 * reads the text line by line and hands each pair to Apply, which checks and stores a scalar field
 * or a per-file rule. InitialFiles lays the scalar fields into fixed files and applies the rules
 * on top. Text that parses fully is appended to m_text.
 */
#include "vtoken/Profile.h"

#include "vtoken/TokenFiles.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <sstream>

namespace VToken {

static std::string X_Trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

static bool X_U32(const std::string& text, uint32_t& out)
{
    // A leading '-' is refused because strtoul would wrap it to a large value. Base 0 accepts
    // decimal, 0x hex and leading-zero octal, so "010" gives 8.
    if (text.empty() || text[0] == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // The upper bound matters where unsigned long is wider than 32 bits.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFul)
        return false;
    out = static_cast<uint32_t>(v);
    return true;
}

static bool X_FileId(const std::string& text, uint16_t& out)
{
    // The id is four characters that FromHex must accept, read big-endian, so "A311" gives 0xA311.
    if (text.size() != 4)
        return false;
    Bytes b;
    if (!FromHex(text, b))
        return false;
    out = GetBE16(b.data());
    return true;
}

bool CTokenProfile::Apply(const std::string& key, const std::string& value)
{
    uint32_t n = 0;
    if (key == "customer") {
        if (value.size() != 4)
            return false;
        customer = value;
    } else if (key == "model") {
        if (value.size() != 4)
            return false;
        model = value;
    } else if (key == "serial") {
        if (value.empty() || value.size() > 16)
            return false;
        serial = value;
    } else if (key == "unit") {
        if (!X_U32(value, n) || n > 255)
            return false;
        unit = n;
    } else if (key == "keytype") {
        if (!X_U32(value, n) || n > 255)
            return false;
        keyType = n;
    } else if (key == "label") {
        label = value;
    } else if (key == "manufacturer") {
        manufacturer = value;
    } else if (key == "token-model") {
        tokenModel = value;
    } else if (key == "flags") {
        // The fields set by these keys accept the whole 32-bit range.
        return X_U32(value, flags);
    } else if (key == "pin-min") {
        return X_U32(value, pinMin);
    } else if (key == "pin-max") {
        return X_U32(value, pinMax);
    } else if (key == "mem-public") {
        return X_U32(value, memPublic);
    } else if (key == "mem-private") {
        return X_U32(value, memPrivate);
    } else if (key.compare(0, 5, "file.") == 0) {
        uint16_t id = 0;
        if (!X_FileId(key.substr(5), id))
            return false;
        // Rules are keyed by file id and merge across lines. Here "none" wipes the rule, dropping
        // its content, size and patches, and marks the file for removal.
        SFileRule& r = m_rules[id];
        if (value == "none") {
            r = SFileRule();
            r.removed = true;
            return true;
        }
        if (!FromHex(value, r.content))
            return false;
        r.removed = false;
        r.hasContent = true;
    } else if (key.compare(0, 5, "size.") == 0) {
        uint16_t id = 0;
        if (!X_FileId(key.substr(5), id) || !X_U32(value, n) || n > 0x10000)
            return false;
        // A size rule also takes back an earlier removal but leaves the rule's content and patches
        // in place.
        m_rules[id].size = n;
        m_rules[id].removed = false;
    } else if (key.compare(0, 6, "patch.") == 0) {
        uint16_t id = 0;
        // A key such as patch.A311.16 names the file and the offset. A repeated offset replaces
        // the earlier bytes.
        size_t dot = key.find('.', 6);
        Bytes bytes;
        if (dot == std::string::npos || !X_FileId(key.substr(6, dot - 6), id) ||
            !X_U32(key.substr(dot + 1), n) || n >= 0x10000 || !FromHex(value, bytes))
            return false;
        m_rules[id].patches[n] = bytes;
    } else {
        return false;
    }
    return true;
}

bool CTokenProfile::Parse(const std::string& text, std::string& error)
{
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        // A '#' anywhere ends the line, so values cannot contain one.
        size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        line = X_Trim(line);
        if (line.empty())
            continue;
        size_t eq = line.find('=');
        // The first bad line stops parsing, but fields set by earlier lines stay set.
        if (eq == std::string::npos || !Apply(X_Trim(line.substr(0, eq)), X_Trim(line.substr(eq + 1)))) {
            error = "profile line " + std::to_string(lineNo) + ": " + line;
            return false;
        }
    }
    // Text accumulates across calls, and each part ends with a newline so the next one starts on
    // its own line.
    m_text += text;
    if (!m_text.empty() && m_text.back() != '\n')
        m_text += '\n';
    return true;
}

bool CTokenProfile::LoadFile(const std::string& path, std::string& error)
{
    // Read through a close-on-exec descriptor: the stand-in loads profiles inside a host that
    // may start programs at any moment.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read profile " + path;
        return false;
    }
    std::string text;
    char buf[4096];
    ssize_t n = 0;
    // The loop retries reads interrupted by a signal and stops at end of file or on another error.
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    close(fd);
    if (n < 0) {
        error = "cannot read profile " + path;
        return false;
    }
    return Parse(text, error);
}

static void X_PutText(Bytes& file, size_t off, const std::string& text, size_t width)
{
    // Text is cut or padded with spaces to exactly width bytes.
    for (size_t i = 0; i < width; ++i)
        file[off + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

std::map<uint16_t, Bytes> CTokenProfile::InitialFiles() const
{
    std::map<uint16_t, Bytes> files;

    Bytes a310(FileLayout::kA310Size, 0);
    X_PutText(a310, FileLayout::kA310Customer, customer, 4);
    files[FileId::kFormatInfo] = a310;

    Bytes a311(FileLayout::kA311Size, 0);
    const size_t info = FileLayout::kA311TokenInfo;
    X_PutText(a311, info + TokenInfo::kLabel, label, 32);
    X_PutText(a311, info + TokenInfo::kManufacturer, manufacturer, 32);
    X_PutText(a311, info + TokenInfo::kModel, tokenModel, 16);
    X_PutText(a311, info + TokenInfo::kSerial, serial, 16);
    PutLE32(&a311[info + TokenInfo::kFlags], flags);
    PutLE32(&a311[info + TokenInfo::kMaxPin], pinMax);
    PutLE32(&a311[info + TokenInfo::kMinPin], pinMin);
    PutLE32(&a311[info + TokenInfo::kTotalPublic], memPublic);
    // A fresh token reports all of its memory as free.
    PutLE32(&a311[info + TokenInfo::kFreePublic], memPublic);
    PutLE32(&a311[info + TokenInfo::kTotalPrivate], memPrivate);
    PutLE32(&a311[info + TokenInfo::kFreePrivate], memPrivate);
    a311[info + TokenInfo::kHwVersion] = 1;
    a311[info + TokenInfo::kFwVersion] = 1;
    X_PutText(a311, info + TokenInfo::kTime, "", 16);
    files[FileId::kConfig] = a311;

    files[FileId::kObjectDir] = Bytes(FileLayout::kA312Size, 0);
    // The object store's blocks are 256 bytes once both areas pass 28 KiB, else 128; 256 blocks
    // of either size always cover both regions of its bitmap.
    size_t block = memPublic + memPrivate + 0x1000 > 0x8000 ? 256 : 128;
    // With 0x4000 public and 0x3000 private bytes the test sees exactly 0x8000, which is not more,
    // so blocks are 128 bytes and each of these files holds 32768 bytes.
    files[FileId::kPrivateBlocks] = Bytes(256 * block, 0);
    files[FileId::kPublicBlocks] = Bytes(256 * block, 0);

    // Rules run in ascending file id order. A rule for an unknown id creates the file; content
    // replaces the file and size only grows it. Patches write over the file and extend it as
    // needed, so 2 bytes at offset 20 turn a 16-byte file into 22 bytes.
    for (const auto& [id, rule] : m_rules) {
        if (rule.removed) {
            files.erase(id);
            continue;
        }
        Bytes& f = files[id];
        if (rule.hasContent)
            f = rule.content;
        if (f.size() < rule.size)
            f.resize(rule.size, 0);
        for (const auto& [off, bytes] : rule.patches) {
            if (f.size() < off + bytes.size())
                f.resize(off + bytes.size(), 0);
            std::copy(bytes.begin(), bytes.end(), f.begin() + off);
        }
    }
    return files;
}

}  // namespace VToken
