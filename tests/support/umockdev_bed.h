// USB devices, their serial ports and their events as umockdev emulates
// them, for test programs that run under umockdev-wrapper. Include it before
// any Qt header (glib's `signals` member).
#pragma once

#include <umockdev.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>

namespace qn::test {

#ifdef LUMIVEX_USB_VENDOR_ID
inline constexpr unsigned kBedVendorId = LUMIVEX_USB_VENDOR_ID;
#else
inline constexpr unsigned kBedVendorId = 0x1209;
#endif
#ifdef LUMIVEX_USB_PRODUCT_ID
inline constexpr unsigned kBedProductId = LUMIVEX_USB_PRODUCT_ID;
#else
inline constexpr unsigned kBedProductId = 5;
#endif

inline std::string hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFFu);
    return text;
}

// A USB device at usb1/1-<port>, with a serial port (an interface and its
// tty) when `tty` is set. Texts are the raw bytes the device reports; an
// empty vid or pid is one the device does not report. By default a light
// source.
struct Usb {
    std::string port;
    std::string tty;
    std::optional<std::string> serial = std::string("12345");
    std::string product = "Lumivex LED";
    std::string vid = hex4(kBedVendorId);
    std::string pid = hex4(kBedProductId);
    std::string driver = "cdc_acm";
};

inline std::string usb_path(const Usb& u) { return "/devices/pci0000:00/0000:00:14.0/usb1/1-" + u.port; }
inline std::string iface_path(const Usb& u) { return usb_path(u) + "/1-" + u.port + ":1.0"; }
inline std::string tty_path(const Usb& u) { return iface_path(u) + "/tty/" + u.tty; }

// Bytes as umockdev's "H:" lines take them.
inline std::string hex_bytes(const std::string& bytes)
{
    std::string out;
    for (unsigned char c : bytes) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

// The tty alone, as umockdev's description of it.
inline std::string tty_record(const Usb& u)
{
    return "P: " + tty_path(u) + "\nN: " + u.tty + "\nE: DEVNAME=/dev/" + u.tty + "\nE: SUBSYSTEM=tty\n\n";
}

// The device, and its interface and tty when it has a serial port. Every
// attribute is there when the "add" events go out.
inline std::string usb_record(const Usb& u)
{
    std::string r;
    if (!u.tty.empty()) {
        r += tty_record(u);
        r += "P: " + iface_path(u) + "\nE: DEVTYPE=usb_interface\nE: DRIVER=" + u.driver +
             "\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=00\nL: driver=../../../../../bus/usb/drivers/" + u.driver +
             "\n\n";
    }
    r += "P: " + usb_path(u) + "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nL: driver=../../../../bus/usb/drivers/usb\n";
    if (!u.vid.empty()) r += "A: idVendor=" + u.vid + "\n";
    if (!u.pid.empty()) r += "A: idProduct=" + u.pid + "\n";
    if (u.serial) r += "H: serial=" + hex_bytes(*u.serial) + "\n";
    r += "H: product=" + hex_bytes(u.product) + "\n";
    return r + "\n";
}

// One testbed per test. Create it before the first
// umockdev_in_mock_environment() of the process, which caches its answer.
class Testbed {
public:
    Testbed() : bed(umockdev_testbed_new()) {}
    ~Testbed() { g_object_unref(bed); }
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Sends "add" for the device, its interface and its tty.
    void plug(const Usb& u) { add(usb_record(u)); }
    void unplug(const Usb& u)
    {
        if (!u.tty.empty()) unplug_tty(u);
        remove("/sys" + iface_path(u));
        remove("/sys" + usb_path(u));
    }
    // A tty coming or going on an interface that stays.
    void plug_tty(const Usb& u) { add(tty_record(u)); }
    void unplug_tty(const Usb& u) { remove("/sys" + tty_path(u)); }
    void add(const std::string& description)
    {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(bed, description.c_str(), &error))
            << (error ? error->message : "");
    }
    // The device side of the tty: what the device reads and writes.
    int device_side(const Usb& u) { return umockdev_testbed_get_dev_fd(bed, ("/dev/" + u.tty).c_str()); }

    UMockdevTestbed* bed;

private:
    // Taking the files away sends no event: "remove" goes first.
    void remove(const std::string& sys)
    {
        umockdev_testbed_uevent(bed, sys.c_str(), "remove");
        umockdev_testbed_remove_device(bed, sys.c_str());
    }
};

}  // namespace qn::test
