/*
 * Parses a token's named fault settings, one name and text value at a time, into the fields of
 * SFaultPlan. Numbers go through a range-checked reader and status words through a four-hex-digit
 * reader. Direction and CSW-kind choices take fixed words. Set gives false for an unknown name or
 * an unacceptable value, and then no field has changed.
 */
#include "vtoken/Faults.h"

#include <cerrno>
#include <cstdlib>

namespace VToken {

static bool X_Number(const std::string& text, long min, long max, long& out)
{
    if (text.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes decimal, 0x hex and leading-0 octal, so "0x10" and "16" both give 16.
    long v = std::strtol(text.c_str(), &end, 0);
    // errno catches overflow and *end catches trailing characters. Either one, or a value outside
    // min..max, fails.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

static bool X_StatusWord(const std::string& text, uint16_t& out)
{
    // Status words are written the way they appear on the wire: "6982".
    if (text.size() != 4 && text != "0")
        return false;
    // The only shorter form allowed is "0", which stores 0; the channel command handlers treat
    // that as no refusal. Otherwise strtoul reads base 16, so "6A82" gives 0x6A82.
    char* end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 16);
    if (*end != '\0' || v > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool SFaultPlan::Set(const std::string& name, const std::string& value)
{
    long v = 0;
    // Counters take 0 to 1000000, and the field is written only when the value passes.
    auto count = [&](uint32_t& field) {
        if (!X_Number(value, 0, 1000000, v))
            return false;
        field = static_cast<uint32_t>(v);
        return true;
    };
    if (name == "xfer-error")
        return count(xferErrors);
    if (name == "xfer-code") {
        // The xfer-code and open-code fields take only -99 to -1.
        if (!X_Number(value, -99, -1, v))
            return false;
        xferCode = static_cast<int>(v);
        return true;
    }
    if (name == "xfer-dir") {
        if (value == "any")
            xferDir = EXferDir::kAny;
        else if (value == "in")
            xferDir = EXferDir::kIn;
        else if (value == "out")
            xferDir = EXferDir::kOut;
        else
            return false;
        return true;
    }
    if (name == "read-timeout")
        return count(readTimeouts);
    if (name == "stall-reads") {
        if (!X_Number(value, 0, 1, v))
            return false;
        stallReads = v != 0;
        return true;
    }
    if (name == "open-error")
        return count(openErrors);
    if (name == "open-code") {
        if (!X_Number(value, -99, -1, v))
            return false;
        openCode = static_cast<int>(v);
        return true;
    }
    if (name == "hid-busy")
        return count(hidBusy);
    if (name == "hid-bad-count")
        return count(hidBadCount);
    if (name == "ccid-wait")
        return count(ccidWait);
    if (name == "bad-csw")
        return count(badCsw);
    if (name == "csw-kind") {
        if (value == "status")
            cswKind = ECswFault::kStatus;
        else if (value == "signature")
            cswKind = ECswFault::kSignature;
        else if (value == "length")
            cswKind = ECswFault::kLength;
        else
            return false;
        return true;
    }
    if (name == "short-reply")
        return count(shortReplies);
    if (name == "short-len") {
        // short-len is a flag-sized value, 0 or 1.
        if (!X_Number(value, 0, 1, v))
            return false;
        shortLen = static_cast<uint32_t>(v);
        return true;
    }
    if (name == "oversize-reply")
        return count(oversizeReplies);
    if (name == "oversize-len") {
        // oversize-len runs from 3 to 0x10000.
        if (!X_Number(value, 3, 0x10000, v))
            return false;
        oversizeLen = static_cast<uint32_t>(v);
        return true;
    }
    if (name == "refuse-setup")
        return X_StatusWord(value, refuseSetup);
    if (name == "refuse-pubkey")
        return X_StatusWord(value, refusePubKey);
    if (name == "unit") {
        // "profile" stores -1, which the device-information command reads as keeping the profile's
        // unit. A number must fit the one-byte unit field, 0 to 255.
        if (value == "profile") {
            unitOverride = -1;
            return true;
        }
        if (!X_Number(value, 0, 255, v))
            return false;
        unitOverride = static_cast<int>(v);
        return true;
    }
    if (name == "refuse-piece")
        return X_StatusWord(value, refusePieceSw);
    if (name == "piece-limit")
        return count(pieceLimit);
    if (name == "refuse-piece-count")
        return count(refusePieceCount);
    // Any other name is refused.
    return false;
}

}  // namespace VToken
