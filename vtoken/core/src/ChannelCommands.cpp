#include "vtoken/CommandTable.h"
#include "vtoken/VirtualToken.h"

namespace VToken {

// E0 B4 01|02 1B: the modulus or the public exponent of the channel's RSA key.
static void X_PublicKey(CVirtualToken& t, const SApdu& a, SReply& r)
{
    if (t.Faults().refusePubKey)
        return r.Fail(t.Faults().refusePubKey);
    if (a.p2 != kChannelRsaKeyId || (a.p1 != 0x01 && a.p1 != 0x02))
        return r.Fail(Sw::kDataNotFound);
    EVP_PKEY* key = t.Keys().Rsa(kChannelRsaKeyId, kChannelRsaBits);
    Bytes n, e;
    if (!key || !RsaPublicParts(key, n, e))
        return r.Fail(Sw::kConditions);
    r.data = a.p1 == 0x01 ? n : e;
    r.sw = Sw::kOk;
}

// E0 FD 00 00: data 1B 00 and the local key under the channel's RSA key.
static void X_KeyExchange(CVirtualToken& t, const SApdu& a, SReply& r)
{
    if (t.Faults().refuseSetup)
        return r.Fail(t.Faults().refuseSetup);
    if (a.data.size() != 2 + kChannelRsaBits / 8)
        return r.Fail(Sw::kWrongLength);
    if (a.data[0] != kChannelRsaKeyId)
        return r.Fail(Sw::kDataNotFound);
    EVP_PKEY* key = t.Keys().Rsa(kChannelRsaKeyId, kChannelRsaBits);
    Bytes block(a.data.begin() + 2, a.data.end());
    Bytes localKey;
    bool ok = key && RsaPrivateDecryptPkcs1(key, block, localKey) && localKey.size() == 16 &&
              t.Channel().Establish(localKey, static_cast<uint8_t>(t.Profile().keyType), r);
    Wipe(localKey);
    if (!ok)
        return r.Fail(Sw::kWrongData);
    t.CountSetup();
}

// E0 FE 00 key-id: a command enciphered under the channel key; the reply goes back the same way.
static void X_Wrapped(CVirtualToken& t, const SApdu& a, SReply& r)
{
    CSecureChannel& ch = t.Channel();
    if (!ch.IsOn() || a.p2 != ch.KeyId())
        return r.Fail(Sw::kSecureMessaging);
    Bytes inner;
    if (a.data.empty() || !ch.Unwrap(a.data, inner))
        return r.Fail(Sw::kSecureMessaging);
    Bytes plainReply = t.RunInner(inner).Serialize();
    Wipe(inner);
    Bytes body;
    bool ok = ch.Wrap(plainReply, body);
    Wipe(plainReply);
    if (!ok)
        return r.Fail(Sw::kConditions);
    r.data.swap(body);
    r.sw = Sw::kOk;
}

void RegisterChannelCommands(CCommandTable& table)
{
    table.Add(0xE0, 0xB4, X_PublicKey);
    table.Add(0xE0, 0xFD, X_KeyExchange);
    table.Add(0xE0, 0xFE, X_Wrapped);
}

}  // namespace VToken
