// The client's side of an enciphered session (an internet login to a
// dictionary at security level 2): one running RC4 keystream keyed with the
// session key, through the bytes in the order they travel.
#pragma once
#include <string>

#include "runtime/crypt.h"
#include "support/time_scale.h"
#include "support/wire_client.h"
#include "support/wire_tcp.h"

namespace jextest {

// Datagram: request header, request data, reply header, reply data.
class CipherSession {
public:
    CipherSession(WireClient &w, const Bytes &key) : w_(w) { CryptRc4Init(key.data(), std::uint32_t(key.size()), &st_); }
    bool Request(Bytes header, Bytes data, Reply *r)
    {
        CryptRc4Xor(header.data(), header.data(), &st_, header.size());
        CryptRc4Xor(data.data(), data.data(), &st_, data.size());
        if (!w_.Request(header, data, r)) return false;
        CryptRc4Xor(r->header.data(), r->header.data(), &st_, r->header.size());
        CryptRc4Xor(r->data.data(), r->data.data(), &st_, r->data.size());
        r->status = r->header.size() >= 4 ? GetLe32(r->header, 0) : 0xFFFFFFFF;
        return true;
    }

private:
    WireClient &w_;
    RC4_STATE st_{};
};

// TCP: frames enciphered after their prefix, replies deciphered after theirs.
class CipherFrames {
public:
    CipherFrames(TcpClient &t, const Bytes &key) : t_(t) { CryptRc4Init(key.data(), std::uint32_t(key.size()), &st_); }
    // A request frame (header zero-filled to 18 bytes) as it leaves.
    Bytes Frame(const Bytes &header, const Bytes &data) { return Seal(BuildTcpRequest(header, data)); }
    // Enciphers every byte of a whole frame after its prefix.
    Bytes Seal(Bytes frame)
    {
        if (frame.size() > 8) CryptRc4Xor(frame.data() + 8, frame.data() + 8, &st_, frame.size() - 8);
        return frame;
    }
    // The next reply frame, deciphered; its status, or 0xFFFFFFFF when none came.
    std::uint32_t Answer(TcpFrame *f)
    {
        if (!t_.ReadFrame(f, int(ScaledMs(3000))) || f->bytes.size() < 12) return 0xFFFFFFFF;
        CryptRc4Xor(f->bytes.data() + 8, f->bytes.data() + 8, &st_, f->bytes.size() - 8);
        return GetLe32(f->bytes, 8);
    }
    std::uint32_t Ask(const Bytes &header, const Bytes &data = {})
    {
        TcpFrame f;
        if (!t_.SendAll(Frame(header, data))) return 0xFFFFFFFF;
        return Answer(&f);
    }

private:
    TcpClient &t_;
    RC4_STATE st_{};
};

} // namespace jextest
