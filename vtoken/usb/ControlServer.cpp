// The control socket: tests and vtokenctl plug tokens, inject faults and look inside.
#include "Bus.h"

#include "vtoken/ControlProtocol.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

namespace VUsb {

using namespace VToken;
using Control::SReply;
using Control::SRequest;

namespace {

// Caps concurrent client connections; X_Accept closes any connection over the cap at once.
constexpr int kMaxClients = 64;
// Live client threads: X_Accept increments it, and X_Serve decrements it when its client ends.
std::atomic<int> g_clients{0};

std::string X_Hex16(uint16_t v)
{
    // Four uppercase hex digits plus the terminator fit in 8 bytes, e.g. 0x3F00 gives "3F00".
    char b[8];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

std::string X_Name(const SPhysDevice& p)
{
    // The name a host builds from vendor, product, bus, address and port path.
    char b[96];
    int n = std::snprintf(b, sizeof b, "%04x-%04x-%d-%d-%d", p.desc.idVendor, p.desc.idProduct, p.bus, p.address,
                          p.ports.empty() ? 0 : p.ports.back());
    std::string s(b, static_cast<size_t>(n));
    // The port path follows, the first port after a dash and the rest after dots, e.g. ports {2,4}
    // append "-2.4".
    for (size_t i = 0; i < p.ports.size(); ++i)
        s += (i ? "." : "-") + std::to_string(p.ports[i]);
    return s;
}

// Everything below runs with the bus mutex held.
using FVerb = std::function<SReply(CBus&, const SRequest&, std::unique_lock<std::mutex>&)>;

// Sets error and returns null both when id= is missing and when no unit has that id.
std::shared_ptr<SUnit> X_Unit(CBus& bus, const SRequest& r, std::string& error)
{
    const std::string* id = r.Get("id");
    if (!id) {
        error = "missing id";
        return nullptr;
    }
    auto unit = bus.FindUnit(*id);
    if (!unit)
        error = "no token " + *id;
    return unit;
}

template <class FOp>
SReply X_OnUnit(CBus& bus, const SRequest& r, FOp op)
{
    std::string error;
    auto unit = X_Unit(bus, r, error);
    // op runs only for a known unit; otherwise the reply carries X_Unit's error.
    return unit ? op(unit) : SReply::Err(error);
}

std::string X_TokenState(CBus& bus, SUnit& u)
{
    std::string s = "id=" + u.id + " plugged=" + (u.present ? "1" : "0");
    if (u.present)
        s += " address=" + std::to_string(u.present->address) + " name=" + X_Name(*u.present);
    s += " transport=" + std::string(TransportName(u.spec.transport));
    (void)bus;
    // Only one handle can own the claim on a device, so this is 0 or 1.
    long long claims = u.present && u.present->claimOwner ? 1 : 0;
    // Bus-side fields above were read under the bus mutex alone; the unit mutex is taken only now,
    // for the token's own state, keeping bus-before-unit order.
    std::lock_guard<std::mutex> ul(u.mtx);
    CVirtualToken& t = *u.token;
    const char* key = t.PeekKeyEvent() == EKeyEvent::kPressed     ? "pressed"
                      : t.PeekKeyEvent() == EKeyEvent::kCancelled ? "cancelled"
                                                                  : "none";
    s += " channel=" + std::string(t.Channel().IsOn() ? "1" : "0") + " keyid=" + std::to_string(t.Channel().KeyId()) +
         " keytype=" + std::to_string(t.Channel().KeyType()) + " selected=" + X_Hex16(t.Files().Current()) +
         " dir=" + X_Hex16(t.Files().CurrentDir()) + " apdus=" + std::to_string(t.ApduCount()) +
         " setups=" + std::to_string(t.SetupCount()) + " opens=" + std::to_string(u.opens) +
         " claims=" + std::to_string(claims) + " key=" + key;
    return s;
}

long long X_TokenCounter(SUnit& u, const std::string& name, bool& known)
{
    known = true;
    // opens and plugged are guarded by the bus mutex, so they are answered before the unit mutex
    // is taken.
    if (name == "opens")
        return static_cast<long long>(u.opens);
    if (name == "plugged")
        return u.present ? 1 : 0;
    std::lock_guard<std::mutex> ul(u.mtx);
    if (name == "apdus")
        return static_cast<long long>(u.token->ApduCount());
    if (name == "setups")
        return static_cast<long long>(u.token->SetupCount());
    if (name == "channel")
        return u.token->Channel().IsOn() ? 1 : 0;
    // known=false tells the caller the name is not a token counter.
    known = false;
    return 0;
}

long long X_BusCounter(CBus& bus, const std::string& name, bool& known)
{
    const SCounters& c = bus.counters;
    known = true;
    if (name == "contexts") return c.contexts;
    if (name == "handles") return c.handles;
    if (name == "devrefs") return c.devrefs;
    if (name == "claims") return c.claims;
    if (name == "configs") return c.configs;
    if (name == "lists") return c.lists;
    if (name == "blocked") return c.blocked;
    if (name == "handlers") return c.handlers;
    if (name == "callbacks") return c.callbacks;
    if (name == "overunrefs") return c.overunrefs;
    if (name == "autoreleases") return c.autoreleases;
    // Counts present devices across all units.
    if (name == "plugged") return static_cast<long long>(bus.present.size());
    known = false;
    return 0;
}

std::string X_Counters(CBus& bus)
{
    std::string s;
    // Every name in this list is one X_BusCounter knows, so known is not checked; the output is
    // space-separated name=value pairs.
    for (const char* n : {"contexts", "handles", "devrefs", "claims", "configs", "lists", "blocked", "handlers",
                          "callbacks", "overunrefs", "autoreleases", "plugged"}) {
        bool known = false;
        s += std::string(s.empty() ? "" : " ") + n + "=" + std::to_string(X_BusCounter(bus, n, known));
    }
    return s;
}

SReply X_Plug(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>&)
{
    const std::string* id = r.Get("id");
    // Checked before the lookup because the id also names the token's folder under the state root.
    if (!id || !ValidTokenId(*id))
        return SReply::Err("id must be 1 to 32 letters, digits, '-' or '_'");
    auto unit = bus.FindUnit(*id);
    if (unit && unit->present)
        return SReply::Err("token " + *id + " is plugged already");
    // A known but unplugged unit starts from its saved spec, and request keys override only the
    // fields they name.
    SPlugSpec spec = unit ? unit->spec : SPlugSpec();
    for (const char* key : {"transport", "bus", "ports", "vid", "pid"})
        if (const std::string* v = r.Get(key))
            if (!spec.Set(key, *v))
                return SReply::Err(std::string("bad ") + key + ": " + *v);
    spec.plugged = true;
    const std::string* profilePath = r.Get("profile");
    // reset counts only when given as exactly "1".
    bool reset = r.Get("reset") && *r.Get("reset") == "1";
    CTokenProfile profile;
    std::string error;
    // A profile is loaded only when profile= is given; without it the default-constructed profile
    // is used.
    if (profilePath && !profile.LoadFile(*profilePath, error))
        return SReply::Err(error);
    // A new id, or reset=1, builds a fresh unit and token; an existing unit without reset keeps
    // its token and only takes the new spec.
    if (!unit || reset) {
        CTokenFolder folder;
        // With no state root, no folder is prepared or loaded and the unit gets a
        // default-constructed folder.
        if (!bus.stateRoot.empty()) {
            folder = CBusFolder(bus.stateRoot).Token(*id);
            if (!PrepareTokenFolder(folder, spec, profilePath ? &profile : nullptr, reset, error))
                return SReply::Err(error);
            SPlugSpec saved;
            if (!LoadTokenFolder(folder, saved, profile, error))   // a kept token keeps its variant
                return SReply::Err(error);
        }
        auto fresh = std::make_shared<SUnit>();
        fresh->id = *id;
        fresh->folder = folder;
        fresh->token = std::make_unique<CVirtualToken>(std::move(profile), folder);
        // A replaced unit takes the old one's slot, so units keeps its first-plug order.
        if (unit)
            *std::find(bus.units.begin(), bus.units.end(), unit) = fresh;
        else
            bus.units.push_back(fresh);
        unit = fresh;
    }
    unit->spec = spec;
    bus.Plug(unit);
    return SReply::Ok({"id=" + unit->id + " address=" + std::to_string(unit->present->address) +
                       " name=" + X_Name(*unit->present)});
}

SReply X_Unplug(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>&)
{
    return X_OnUnit(bus, r, [&](const std::shared_ptr<SUnit>& unit) {
        if (!unit->present)
            return SReply::Err("token " + unit->id + " is not plugged");
        bus.Unplug(unit);
        return SReply::Ok();
    });
}

SReply X_Replug(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>&)
{
    return X_OnUnit(bus, r, [&](const std::shared_ptr<SUnit>& unit) {
        if (!unit->present)
            return SReply::Err("token " + unit->id + " is not plugged");
        // The old device departs and a new one with a new address arrives, so contexts with
        // callbacks get a departure followed by an arrival.
        bus.Unplug(unit);
        bus.Plug(unit);
        return SReply::Ok({"id=" + unit->id + " address=" + std::to_string(unit->present->address) +
                           " name=" + X_Name(*unit->present)});
    });
}

SReply X_Key(CBus& bus, const SRequest& r, bool press)
{
    return X_OnUnit(bus, r, [&](const std::shared_ptr<SUnit>& unit) {
        // The unit mutex is taken inside the bus mutex that X_Serve holds, which is the allowed
        // order.
        std::lock_guard<std::mutex> ul(unit->mtx);
        if (press)
            unit->token->PressKey();
        else
            unit->token->CancelKey();
        // Wakes waits and event handlers so they look again after the key change.
        bus.changed.notify_all();
        return SReply::Ok();
    });
}

SReply X_Fault(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>&)
{
    return X_OnUnit(bus, r, [&](const std::shared_ptr<SUnit>& unit) {
        std::lock_guard<std::mutex> ul(unit->mtx);
        // Switches are applied to a copy, so a rejected one leaves the token's plan unchanged.
        SFaultPlan plan = unit->token->Faults();
        for (const auto& [key, value] : r.args) {
            if (key == "id")
                continue;
            if (key == "clear") {
                // clear drops everything collected so far; arguments met after it still apply.
                plan = SFaultPlan();
                continue;
            }
            if (key == "lose-key")
                continue;   // an action, done below once every switch was accepted
            if (!plan.Set(key, value))
                return SReply::Err("bad fault " + key + "=" + value);
        }
        unit->token->Faults() = plan;
        // lose-key drops the channel only after the plan is stored, and only if no switch was
        // rejected.
        if (r.Get("lose-key"))
            unit->token->Channel().Drop();
        unit->cv.notify_all();   // a cleared stall lets blocked reads go on
        return SReply::Ok();
    });
}

SReply X_Transcript(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>&)
{
    return X_OnUnit(bus, r, [&](const std::shared_ptr<SUnit>& unit) {
        std::lock_guard<std::mutex> ul(unit->mtx);
        std::vector<std::string> lines;
        // One line per transcript entry: W for wrapped or C, the APDU and status word in hex, and
        // the data length.
        for (const STranscriptEntry& e : unit->token->Transcript())
            lines.push_back("seq=" + std::to_string(e.seq) + " mode=" + (e.wrapped ? "W" : "C") + " apdu=" +
                            ToHex(e.apdu) + " sw=" + X_Hex16(e.sw) + " len=" + std::to_string(e.dataLen));
        // Clearing happens after the lines are built, so this reply still holds them.
        if (r.Get("clear") && *r.Get("clear") == "1")
            unit->token->ClearTranscript();
        return SReply::Ok(std::move(lines));
    });
}

SReply X_File(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>&)
{
    return X_OnUnit(bus, r, [&](const std::shared_ptr<SUnit>& unit) {
        const std::string* fid = r.Get("fid");
        Bytes id;
        // fid must be exactly four hex digits, read big-endian, e.g. "3F00" looks up 0x3F00.
        if (!fid || fid->size() != 4 || !FromHex(*fid, id))
            return SReply::Err("fid must be 4 hex digits");
        std::lock_guard<std::mutex> ul(unit->mtx);
        const Bytes* f = unit->token->Files().Find(GetBE16(id.data()));
        if (!f)
            return SReply::Err("no file " + *fid);
        return SReply::Ok({"size=" + std::to_string(f->size()) + " data=" + ToHex(*f)});
    });
}

SReply X_Wait(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>& lock)
{
    const std::string* what = r.Get("what");
    const std::string* value = r.Get("value");
    if (!what || !value)
        return SReply::Err("wait needs what= and value=");
    // A non-numeric value parses as 0.
    long long target = std::strtoll(value->c_str(), nullptr, 10);
    std::string op = r.Get("op") ? *r.Get("op") : "ge";
    if (op != "ge" && op != "le" && op != "eq")
        return SReply::Err("op must be ge, le or eq");
    // Milliseconds, 10000 by default, at most 600000; a non-numeric value parses as 0, which makes
    // the wait a single check.
    long timeoutMs = r.Get("timeout") ? std::strtol(r.Get("timeout")->c_str(), nullptr, 10) : 10000;
    if (timeoutMs < 0 || timeoutMs > 600000)
        return SReply::Err("timeout out of range");
    const std::string* id = r.Get("id");
    bool known = true;
    long long current = 0;
    auto check = [&] {
        // The unit is looked up on every check, so a token plugged, replaced or reset meanwhile is
        // followed; an id with no unit reads as 0.
        std::shared_ptr<SUnit> unit = id ? bus.FindUnit(*id) : nullptr;
        if (id && !unit)
            current = 0;
        else
            current = unit ? X_TokenCounter(*unit, *what, known) : X_BusCounter(bus, *what, known);
        // An unknown counter name ends the wait at once so the error can be reported.
        return !known || (op == "ge" ? current >= target : op == "le" ? current <= target : current == target);
    };
    // wait_for releases the bus mutex while waiting, so other clients and libusb calls keep
    // running; each changed.notify_all makes it check again.
    bool ok = bus.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), check);
    if (!known)
        return SReply::Err("unknown counter " + *what);
    if (!ok)
        return SReply::Err("timeout: " + *what + "=" + std::to_string(current));
    return SReply::Ok({"value=" + std::to_string(current)});
}

SReply X_Set(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>&)
{
    for (const auto& [key, value] : r.args) {
        // Each value must be 0 or 1; settings applied before a bad one stay applied.
        if (value != "0" && value != "1")
            return SReply::Err("bad value " + key + "=" + value);
        if (key == "nested-busy")
            bus.nestedBusy = value == "1";
        else if (key == "hotplug")
            bus.hotplugCap = value == "1";
        else
            return SReply::Err("unknown setting " + key);
    }
    return SReply::Ok();
}

SReply X_Reset(CBus& bus, const SRequest&, std::unique_lock<std::mutex>&)
{
    // Each unit is unplugged, queuing departures, before units is emptied; counters for live
    // objects stay as they are, and only overunrefs, autoreleases and the two settings go back to
    // their start values.
    for (auto& u : bus.units)
        bus.Unplug(u);
    bus.units.clear();
    bus.counters.overunrefs = 0;
    bus.counters.autoreleases = 0;
    bus.nestedBusy = true;
    bus.hotplugCap = true;
    return SReply::Ok();
}

SReply X_Dispatch(CBus& bus, const SRequest& r, std::unique_lock<std::mutex>& lock)
{
    // Built once, on first use; each verb gets the bus and the held lock, and only wait releases
    // it.
    static const std::map<std::string, FVerb> s_verbs = {
        {"ping", [](CBus&, const SRequest&, std::unique_lock<std::mutex>&) { return SReply::Ok(); }},
        {"plug", X_Plug},
        {"unplug", X_Unplug},
        {"replug", X_Replug},
        {"press", [](CBus& b, const SRequest& q, std::unique_lock<std::mutex>&) { return X_Key(b, q, true); }},
        {"cancel", [](CBus& b, const SRequest& q, std::unique_lock<std::mutex>&) { return X_Key(b, q, false); }},
        {"fault", X_Fault},
        {"transcript", X_Transcript},
        {"file", X_File},
        {"wait", X_Wait},
        {"set", X_Set},
        {"reset", X_Reset},
        {"counters", [](CBus& b, const SRequest&, std::unique_lock<std::mutex>&) { return SReply::Ok({X_Counters(b)}); }},
        {"state",
         [](CBus& b, const SRequest& q, std::unique_lock<std::mutex>&) {
             std::string error;
             auto unit = X_Unit(b, q, error);
             return unit ? SReply::Ok({X_TokenState(b, *unit)}) : SReply::Err(error);
         }},
        {"list",
         [](CBus& b, const SRequest&, std::unique_lock<std::mutex>&) {
             std::vector<std::string> lines;
             for (auto& u : b.units)
                 lines.push_back(X_TokenState(b, *u));
             return SReply::Ok(std::move(lines));
         }},
    };
    auto it = s_verbs.find(r.verb);
    if (it == s_verbs.end())
        return SReply::Err("unknown request " + r.verb);
    return it->second(bus, r, lock);
}

bool X_SendAll(int fd, const std::string& s)
{
    // Loops over partial sends; MSG_NOSIGNAL makes a closed peer return an error instead of
    // raising SIGPIPE.
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void X_Serve(int fd)
{
    std::string buf;
    char chunk[1024];
    while (true) {
        size_t nl = buf.find('\n');
        // Reads only when no full line is buffered, so several lines that arrive in one chunk are
        // answered one by one before the next recv.
        if (nl == std::string::npos) {
            if (buf.size() > Control::kMaxLine)
                break;   // a line longer than the protocol allows ends that client
            ssize_t n = recv(fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            buf.append(chunk, static_cast<size_t>(n));
            continue;
        }
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // A trailing CR is dropped so CRLF clients work.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        SRequest req;
        std::string error;
        SReply reply;
        if (!Control::ParseRequest(line, req, error)) {
            reply = SReply::Err(error);
        } else {
            CBus& bus = CBus::Get();
            // The bus mutex is held for the whole dispatch, so requests from different clients do
            // not interleave except while a wait is waiting.
            std::unique_lock<std::mutex> lock(bus.m);
            reply = X_Dispatch(bus, req, lock);
        }
        if (!X_SendAll(fd, Control::FormatReply(reply)))
            break;
    }
    // The socket is closed and the client slot is freed however the loop ends.
    close(fd);
    --g_clients;
}

void X_Accept(int listener)
{
    while (true) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            return;
        }
        if (g_clients.load() >= kMaxClients) {
            close(fd);
            continue;
        }
        ++g_clients;
        // Each client gets a detached thread running X_Serve.
        std::thread(X_Serve, fd).detach();
    }
}

}  // namespace

void StartControlServer(const std::string& path)
{
    sockaddr_un addr{};
    // sun_path must hold the path and its terminator.
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "vusb: control socket path unusable: %s\n", path.c_str());
        return;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Removes any old socket file at the path so bind can succeed.
    unlink(path.c_str());
    // Only the owner may drive the bus: it can unplug tokens and read their traffic. (umask
    // would race the host's own file creation on other threads.)
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || chmod(path.c_str(), 0600) != 0 ||
        listen(fd, 16) != 0) {
        std::fprintf(stderr, "vusb: cannot serve %s: %s\n", path.c_str(), std::strerror(errno));
        close(fd);
        return;
    }
    // The listener goes to a detached accept thread, and this call returns at once.
    std::thread(X_Accept, fd).detach();
}

}  // namespace VUsb
