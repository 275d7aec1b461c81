// vtokenctl: drives the virtual USB bus.
//   vtokenctl [--socket PATH] VERB [key=value ...]    talk to a running stand-in (default
//                                                      socket: $VUSB_CONTROL)
//   vtokenctl --state DIR VERB [key=value ...]         prepare a bus folder before the host
//                                                      starts (verbs plug, unplug, list)
#include "vtoken/ControlClient.h"
#include "vtoken/Profile.h"
#include "vtoken/TokenFolder.h"
#include "vtoken/VirtualToken.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace VToken;

static int X_Usage()
{
    std::fprintf(stderr,
                 "usage: vtokenctl [--socket PATH] VERB [key=value ...]\n"
                 "       vtokenctl --state DIR plug|unplug|list [key=value ...]\n"
                 "verbs: ping plug unplug replug press cancel fault transcript file wait set reset\n"
                 "       counters state list\n");
    return 2;
}

static int X_Offline(const std::string& root, const Control::SRequest& r)
{
    CBusFolder bus(root);
    if (r.verb == "list") {
        for (const std::string& id : bus.TokenIds()) {
            SPlugSpec spec;
            CTokenProfile profile;
            std::string error;
            if (LoadTokenFolder(bus.Token(id), spec, profile, error))
                std::printf("id=%s plugged=%d transport=%s\n", id.c_str(), spec.plugged ? 1 : 0,
                            TransportName(spec.transport));
        }
        return 0;
    }
    const std::string* id = r.Get("id");
    if (!id || !ValidTokenId(*id)) {
        std::fprintf(stderr, "vtokenctl: id must be 1 to 32 letters, digits, '-' or '_'\n");
        return 1;
    }
    CTokenFolder folder = bus.Token(*id);
    SPlugSpec spec;
    CTokenProfile saved;
    std::string error;
    bool known = LoadTokenFolder(folder, spec, saved, error);
    if (r.verb == "unplug") {
        if (!known) {
            std::fprintf(stderr, "vtokenctl: %s\n", error.c_str());
            return 1;
        }
        spec.plugged = false;
        return folder.WriteText("token.conf", spec.ToText()) ? 0 : 1;
    }
    if (r.verb != "plug")
        return X_Usage();
    for (const char* key : {"transport", "bus", "ports", "vid", "pid"})
        if (const std::string* v = r.Get(key))
            if (!spec.Set(key, *v)) {
                std::fprintf(stderr, "vtokenctl: bad %s: %s\n", key, v->c_str());
                return 1;
            }
    spec.plugged = true;
    CTokenProfile profile;
    const std::string* path = r.Get("profile");
    if (path && !profile.LoadFile(*path, error)) {
        std::fprintf(stderr, "vtokenctl: %s\n", error.c_str());
        return 1;
    }
    bool reset = r.Get("reset") && *r.Get("reset") == "1";
    if (!PrepareTokenFolder(folder, spec, path ? &profile : nullptr, reset, error) ||
        !LoadTokenFolder(folder, spec, profile, error)) {
        std::fprintf(stderr, "vtokenctl: %s\n", error.c_str());
        return 1;
    }
    // Writes the token's files now, so a bad profile shows here and not in the host.
    CVirtualToken token(profile, folder);
    return 0;
}

int main(int argc, char** argv)
{
    std::string socketPath = std::getenv("VUSB_CONTROL") ? std::getenv("VUSB_CONTROL") : "";
    std::string state;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc)
            socketPath = argv[++i];
        else if (std::strcmp(argv[i], "--state") == 0 && i + 1 < argc)
            state = argv[++i];
        else
            return X_Usage();
    }
    if (i >= argc)
        return X_Usage();
    std::string line;
    for (int j = i; j < argc; ++j)
        line += std::string(j > i ? " " : "") + argv[j];
    Control::SRequest req;
    std::string error;
    if (!Control::ParseRequest(line, req, error)) {
        std::fprintf(stderr, "vtokenctl: %s\n", error.c_str());
        return 2;
    }
    if (!state.empty())
        return X_Offline(state, req);
    if (socketPath.empty()) {
        std::fprintf(stderr, "vtokenctl: no control socket (--socket or VUSB_CONTROL)\n");
        return 2;
    }
    Control::CControlClient client;
    if (!client.Connect(socketPath, &error)) {
        std::fprintf(stderr, "vtokenctl: %s\n", error.c_str());
        return 1;
    }
    Control::SReply reply = client.Call(line);
    if (!reply.ok) {
        std::fprintf(stderr, "vtokenctl: %s\n", reply.error.c_str());
        return 1;
    }
    for (const std::string& l : reply.lines)
        std::printf("%s\n", l.c_str());
    return 0;
}
