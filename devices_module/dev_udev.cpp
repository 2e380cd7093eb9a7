/*
 * Lists serial ports and USB devices through libudev and turns each one into a dev_udev_row.
 * dev_udev_enumerate walks the tty and usb subsystems. tty_row builds rows for ttys that are not
 * virtual, taking either the USB-adapter branch or the plain-port branch, and usb_row builds rows
 * for devices of devtype usb_device. Every text from the kernel or a device goes through
 * dev_clean_text or dev_clean_serial before it reaches a cell or an identity. dev_enumerator holds
 * the function the scan calls, which is dev_udev_enumerate by default.
 */
#include "dev_udev.h"

#include <libudev.h>

#include <cctype>
#include <cstring>

#include "hw_list.h"
#include "qn_utf8.h"

namespace qn {
namespace {

// Limit in output bytes, which equal characters here because the cleaned serial is all ASCII.
constexpr size_t kMaxSerial = 64;
constexpr size_t kMaxText = 128;

// Turns libudev's null answers into empty strings.
std::string text_of(const char* p) { return p ? p : ""; }

// Sysfs first, the udev property second. libudev may reuse the buffers of
// earlier answers, so every answer is copied at once.
std::string attribute(udev_device* dev, const char* attr, const char* property)
{
    // A null device, such as a missing parent, gives an empty string.
    if (dev == nullptr) return {};
    if (const char* v = udev_device_get_sysattr_value(dev, attr)) return v;
    return property ? text_of(udev_device_get_property_value(dev, property)) : std::string();
}

std::string driver_of(udev_device* dev)
{
    if (dev == nullptr) return {};
    // The bound driver comes first; the DRIVER property is the fallback.
    if (const char* d = udev_device_get_driver(dev)) return d;
    return text_of(udev_device_get_property_value(dev, "DRIVER"));
}

// Four hex digits in upper case; anything else is "0000".
std::string usb_id(udev_device* dev, const char* attr, const char* property)
{
    std::string v = attribute(dev, attr, property);
    // For example, "0403" stays "0403" and "a6b1" becomes "A6B1", while "403" or "04g3" both
    // become "0000".
    if (v.size() != 4) return "0000";
    for (char& c : v) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return "0000";
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return v;
}

std::string upper(std::string s)
{
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Names the kernel supplies are also cleaned and capped at 128 characters.
std::string kernel_text(const char* p) { return dev_clean_text(p, kMaxText); }

std::string path_of(udev_device* dev)
{
    std::string id_path = text_of(udev_device_get_property_value(dev, "ID_PATH"));
    // ID_PATH is preferred; the kernel devpath is used when that property is absent.
    return id_path.empty() ? kernel_text(udev_device_get_devpath(dev)) : kernel_text(id_path.c_str());
}

// A null string never matches.
bool starts_with(const char* s, const char* prefix) { return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

void tty_row(udev_device* tty, std::vector<dev_udev_row>& rows)
{
    // 8250 placeholders without a port would each take a COM number.
    if (attribute(tty, "type", nullptr) == "0") return;
    dev_udev_row row;
    row.tty = true;
    row.node = text_of(udev_device_get_devnode(tty));
    std::string sysname = kernel_text(udev_device_get_sysname(tty));
    auto& c = row.cells;
    c[HW_PHYSICAL] = kernel_text(row.node.c_str());
    c[HW_CLASS] = "Ports";
    c[HW_PATH] = path_of(tty);

    // Both parents must exist for the tty to be treated as a USB adapter port; otherwise the
    // plain-port branch is taken.
    udev_device* iface = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_interface");
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device");
    if (iface != nullptr && usb != nullptr) {
        std::string vid = usb_id(usb, "idVendor", "ID_VENDOR_ID");
        std::string pid = usb_id(usb, "idProduct", "ID_MODEL_ID");
        std::string serial = dev_clean_serial(attribute(usb, "serial", "ID_SERIAL_SHORT").c_str());
        std::string iface_name = kernel_text(udev_device_get_sysname(iface));
        std::string driver = kernel_text(driver_of(iface).c_str());
        // For example, vendor 0403, product 6001, serial A1B2, interface 1-2:1.0 and tty ttyUSB0
        // give "USB\VID_0403&PID_6001+A1B2\1-2:1.0\ttyUSB0"; an empty serial also drops the '+'.
        c[HW_INSTANCE] = "USB\\VID_" + vid + "&PID_" + pid + (serial.empty() ? "" : "+" + serial) + "\\" +
                         iface_name + "\\" + sysname;
        c[HW_LOCATION] = iface_name;
        c[HW_DEVICE] = dev_clean_text(attribute(usb, "product", "ID_MODEL").c_str(), kMaxText);
        // cdc_acm is named "USB Serial Device"; any other driver gives "USB Serial Port".
        c[HW_NAME] = driver == "cdc_acm" ? "USB Serial Device" : "USB Serial Port";
        c[HW_DRIVER] = driver;
        c[HW_ENUMERATOR] = "USB";

        // Stays "0" when there is no usb-serial parent, or when its port_number cleans to empty.
        std::string port = "0";
        if (udev_device* p = udev_device_get_parent_with_subsystem_devtype(tty, "usb-serial", nullptr)) {
            std::string n = dev_clean_serial(attribute(p, "port_number", nullptr).c_str());
            if (!n.empty()) port = n;
        }
        std::string by_path = text_of(udev_device_get_property_value(tty, "ID_PATH"));
        if (by_path.empty()) by_path = text_of(udev_device_get_devpath(iface));
        // Ties the identity to where the adapter sits and which port it is, not to the adapter's
        // own serial.
        std::string path_identity = "path:" + by_path + ":" + port;
        // Without a serial, the path identity is the only one. With a serial, the identity is
        // vendor:product:serial:interface:port, for example "usb:0403:6001:A1B2:00:0", and the
        // path identity is kept as the spare.
        if (serial.empty()) {
            row.identity = path_identity;
        } else {
            std::string number = dev_clean_serial(attribute(iface, "bInterfaceNumber", nullptr).c_str());
            row.identity = "usb:" + vid + ":" + pid + ":" + serial + ":" + number + ":" + port;
            row.spare_identity = path_identity;
        }
    } else {
        udev_device* parent = udev_device_get_parent(tty);
        // A tty whose parent is in subsystem "pnp" gets prefix "PNP" and instance "PNP\ttyS0"; a
        // tty with no parent gets "TTY".
        std::string prefix = upper(kernel_text(parent ? udev_device_get_subsystem(parent) : "tty"));
        c[HW_INSTANCE] = prefix + "\\" + sysname;
        c[HW_LOCATION] = parent ? kernel_text(udev_device_get_sysname(parent)) : std::string();
        c[HW_NAME] = "Communications Port";
        c[HW_DRIVER] = kernel_text(driver_of(parent).c_str());
        c[HW_ENUMERATOR] = prefix;
        // Plain ports are identified by their device node, for example "node:/dev/ttyS0".
        row.identity = "node:" + row.node;
    }
    rows.push_back(std::move(row));
}

// One row per USB device. Its instance has no serial, it has no identity, and `tty` stays false.
void usb_row(udev_device* usb, std::vector<dev_udev_row>& rows)
{
    dev_udev_row row;
    auto& c = row.cells;
    std::string sysname = kernel_text(udev_device_get_sysname(usb));
    c[HW_PHYSICAL] = kernel_text(udev_device_get_devnode(usb));
    c[HW_INSTANCE] = "USB\\VID_" + usb_id(usb, "idVendor", "ID_VENDOR_ID") + "&PID_" +
                     usb_id(usb, "idProduct", "ID_MODEL_ID") + "\\" + sysname;
    c[HW_CLASS] = "USB";
    c[HW_LOCATION] = sysname;
    c[HW_DEVICE] = dev_clean_text(attribute(usb, "product", "ID_MODEL").c_str(), kMaxText);
    c[HW_PATH] = path_of(usb);
    c[HW_DRIVER] = kernel_text(driver_of(usb).c_str());
    c[HW_ENUMERATOR] = "USB";
    rows.push_back(std::move(row));
}

}  // namespace

// max_chars counts code points, not bytes, and output stops early once qn_utf8_decode consumes
// nothing.
std::string dev_clean_text(const char* raw, size_t max_chars)
{
    std::string out;
    if (raw == nullptr) return out;
    auto* s = reinterpret_cast<const unsigned char*>(raw);
    char32_t cp;
    for (size_t n = 0; n < max_chars; ++n) {
        size_t used = qn_utf8_decode(s, &cp);
        if (used == 0) break;
        s += used;
        // C0 controls, DEL and the C1 range become U+FFFD, so "AB\tC" becomes "AB", U+FFFD, "C".
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) cp = 0xFFFD;
        qn_utf8_append(out, cp);
    }
    return out;
}

// Each decoded character yields exactly one output byte, so "AB 12/é" becomes "AB_12__": the
// space, the slash and the two-byte é each turn into one '_'.
std::string dev_clean_serial(const char* raw)
{
    std::string out;
    if (raw == nullptr) return out;
    auto* s = reinterpret_cast<const unsigned char*>(raw);
    char32_t cp;
    while (out.size() < kMaxSerial) {
        size_t used = qn_utf8_decode(s, &cp);
        if (used == 0) break;
        s += used;
        // Only ASCII code points reach isalnum, so the cast to int stays inside its defined range.
        bool keep = cp < 0x80 && (std::isalnum(static_cast<int>(cp)) || cp == '.' || cp == '_' || cp == '-');
        out += keep ? static_cast<char>(cp) : '_';
    }
    return out;
}

// Atomic so that a test can swap the function while a scan reads it.
std::atomic<f_dev_enumerate> dev_enumerator{dev_udev_enumerate};

bool dev_udev_enumerate(std::vector<dev_udev_row>& rows)
{
    udev* context = udev_new();
    if (context == nullptr) return false;
    udev_enumerate* walk = udev_enumerate_new(context);
    // Any failed setup step leaves `rows` untouched and makes the call return false.
    bool started = walk != nullptr && udev_enumerate_add_match_subsystem(walk, "tty") >= 0 &&
                   udev_enumerate_add_match_subsystem(walk, "usb") >= 0 && udev_enumerate_scan_devices(walk) >= 0;
    if (started) {
        udev_list_entry* entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(walk))
        {
            udev_device* dev = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
            if (dev == nullptr) continue;  // gone since the walk
            std::string subsystem = text_of(udev_device_get_subsystem(dev));
            if (subsystem == "tty") {
                // Virtual ttys such as pseudo-terminals have no hardware behind them and are
                // skipped.
                if (!starts_with(udev_device_get_devpath(dev), "/devices/virtual/")) tty_row(dev, rows);
            } else if (subsystem == "usb" && text_of(udev_device_get_devtype(dev)) == "usb_device") {
                usb_row(dev, rows);
            }
            // Released after its row is built; the rows hold only std::string copies.
            udev_device_unref(dev);
        }
    }
    if (walk) udev_enumerate_unref(walk);
    udev_unref(context);
    return started;
}

}  // namespace qn
