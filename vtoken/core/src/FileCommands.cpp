/*
 * Handles the select, read-binary and update-binary commands of class 0x00. Each handler checks
 * the command's shape, answers a malformed one with a failure status and passes the rest to the
 * token's file system; a test fault can refuse large pieces first.
 */
#include "vtoken/CommandTable.h"
#include "vtoken/VirtualToken.h"

namespace VToken {

// A test may make the token refuse file pieces above a size, as a token with a smaller
// buffer than it announced would.
static bool X_RefusePiece(SFaultPlan& f, size_t len, SReply& reply)
{
    if (!f.refusePieceSw || len <= f.pieceLimit)
        return false;
    reply.Fail(f.refusePieceSw);
    // A count of zero keeps refusing without end. A count of 2 refuses twice, then clears the
    // status so later pieces pass.
    if (f.refusePieceCount && --f.refusePieceCount == 0)
        f.refusePieceSw = 0;
    return true;
}

static void X_Select(CVirtualToken& t, const SApdu& a, SReply& r)
{
    if (a.data.size() != 2)
        return r.Fail(Sw::kWrongLength);
    if (a.p1 != 0x00)
        return r.Fail(Sw::kWrongP1P2);
    r.data.clear();
    r.sw = t.Files().Select(GetBE16(a.data.data()));
}

static void X_ReadBinary(CVirtualToken& t, const SApdu& a, SReply& r)
{
    if (!a.hasLe || !a.data.empty())
        return r.Fail(Sw::kWrongLength);
    if (X_RefusePiece(t.Faults(), a.le, r))
        return;
    // P1 and P2 form a big-endian offset: P1 0x01 and P2 0x10 give 0x110.
    t.Files().ReadBinary(static_cast<uint32_t>((a.p1 << 8) | a.p2), a.le, r);
}

static void X_UpdateBinary(CVirtualToken& t, const SApdu& a, SReply& r)
{
    if (a.data.empty())
        return r.Fail(Sw::kWrongLength);
    if (X_RefusePiece(t.Faults(), a.data.size(), r))
        return;
    r.data.clear();
    r.sw = t.Files().UpdateBinary(static_cast<uint32_t>((a.p1 << 8) | a.p2), a.data);
}

void RegisterFileCommands(CCommandTable& table)
{
    table.Add(0x00, 0xA4, X_Select);
    table.Add(0x00, 0xB0, X_ReadBinary);
    table.Add(0x00, 0xD6, X_UpdateBinary);
}

}  // namespace VToken
