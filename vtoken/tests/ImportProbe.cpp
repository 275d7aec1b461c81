// A small token host linked against the real libusb-1.0, using the functions a token daemon
// uses. Run with the stand-in first on LD_LIBRARY_PATH it must work unchanged.
//   import_probe info          print the first token's name and serial number
//   import_probe write HEX     write HEX at offset 0 of token file A312
//   import_probe read N        print N bytes from offset 0 of token file A312
// Exit status: 0 done, 3 no token, 1 any failure.
#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

static libusb_device* g_found = nullptr;

static int X_Arrived(libusb_context*, libusb_device* dev, libusb_hotplug_event, void*)
{
    if (!g_found)
        g_found = libusb_ref_device(dev);
    return 0;
}

static int X_Exchange(libusb_device_handle* h, const Bytes& apdu, Bytes& reply)
{
    unsigned char rep[64];
    int n = 0;
    for (size_t pos = 0, index = 0; pos < apdu.size(); ++index) {
        size_t len = apdu.size() - pos < 60 ? apdu.size() - pos : 60;
        std::memset(rep, 0, sizeof rep);
        rep[0] = static_cast<unsigned char>(((apdu.size() >> 8) & 0x1F) | (pos + len == apdu.size() ? 0x80 : 0));
        rep[1] = static_cast<unsigned char>(apdu.size());
        rep[2] = static_cast<unsigned char>(index);
        rep[3] = static_cast<unsigned char>(len);
        std::memcpy(rep + 4, apdu.data() + pos, len);
        if (int rc = libusb_bulk_transfer(h, 0x02, rep, 64, &n, 0))
            return rc;
        pos += len;
    }
    reply.clear();
    size_t want = 0;
    do {
        if (int rc = libusb_bulk_transfer(h, 0x81, rep, 64, &n, 0))
            return rc;
        if (rep[2] == 0)
            want = (static_cast<size_t>(rep[0] & 0x7F) << 8) | rep[1];
        if (rep[3] > 60 || reply.size() + rep[3] > want)
            return -1;
        reply.insert(reply.end(), rep + 4, rep + 4 + rep[3]);
    } while (!(rep[0] & 0x80) && reply.size() < want);
    return reply.size() >= 2 && reply[reply.size() - 2] == 0x90 && reply.back() == 0 ? 0 : -1;
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    std::string mode = argv[1];
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) || !libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG))
        return 1;
    libusb_hotplug_callback_handle cb = 0;
    if (libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_ENUMERATE, 0x2F91,
                                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, X_Arrived, nullptr, &cb))
        return 1;
    libusb_hotplug_deregister_callback(ctx, cb);
    libusb_handle_events(ctx);   // returns at once: the deregistration woke it
    if (!g_found) {
        libusb_exit(ctx);
        return 3;
    }
    // The hot-plug device must also be in the device list.
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(ctx, &list);
    bool listed = false;
    for (ssize_t i = 0; i < count; ++i)
        listed = listed || libusb_get_device_address(list[i]) == libusb_get_device_address(g_found);
    libusb_free_device_list(list, 1);

    libusb_device_descriptor desc;
    libusb_config_descriptor* cfg = nullptr;
    if (!listed || libusb_get_device_descriptor(g_found, &desc) || libusb_get_active_config_descriptor(g_found, &cfg))
        return 1;
    int cls = cfg->interface[0].altsetting[0].bInterfaceClass;
    libusb_free_config_descriptor(cfg);
    unsigned char ports[8];
    int nports = libusb_get_port_numbers(g_found, ports, 8);
    std::string name;
    char part[32];
    std::snprintf(part, sizeof part, "%04x-%04x-%d-%d-%d", desc.idVendor, desc.idProduct,
                  libusb_get_bus_number(g_found), libusb_get_device_address(g_found), libusb_get_port_number(g_found));
    name = part;
    for (int i = 0; i < nports; ++i)
        name += (i ? "." : "-") + std::to_string(ports[i]);

    libusb_device_handle* h = nullptr;
    if (cls != 3 || libusb_open(g_found, &h))
        return 1;
    libusb_detach_kernel_driver(h, 0);
    int rc = libusb_claim_interface(h, 0);
    Bytes reply;
    if (rc == 0 && mode == "info") {
        rc = X_Exchange(h, {0xF0, 0xF6, 0x00, 0x00, 0x00}, reply);
        if (rc == 0)
            std::printf("name=%s serial=%.16s\n", name.c_str(), reinterpret_cast<const char*>(reply.data() + 52));
    } else if (rc == 0 && (mode == "write" || mode == "read") && argc > 2) {
        rc = X_Exchange(h, {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA3, 0x12}, reply);
        Bytes cmd;
        if (mode == "write") {
            std::string hex = argv[2];
            cmd = {0x00, 0xD6, 0x00, 0x00, static_cast<unsigned char>(hex.size() / 2)};
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                cmd.push_back(static_cast<unsigned char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
        } else {
            cmd = {0x00, 0xB0, 0x00, 0x00, static_cast<unsigned char>(std::atoi(argv[2]))};
        }
        if (rc == 0)
            rc = X_Exchange(h, cmd, reply);
        if (rc == 0 && mode == "read") {
            for (size_t i = 0; i + 2 < reply.size(); ++i)
                std::printf("%02X", reply[i]);
            std::printf("\n");
        }
    } else {
        rc = -1;
    }
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_unref_device(g_found);
    libusb_exit(ctx);
    return rc == 0 ? 0 : 1;
}
