// The Linux layer under the device scan: present serial ports and USB devices
// read with libudev (sysfs attributes first, udev properties second) and
// turned into the device table's cells. Texts a device supplies are cleaned
// here and never reach INSTANCE or NAME unfiltered.
#pragma once

#include <array>
#include <atomic>
#include <string>
#include <vector>

namespace qn {

struct dev_udev_row {
    std::array<std::string, 9> cells;  // NAME without its " (COMn)"
    bool tty = false;
    std::string node;             // a tty's device node
    std::string identity;         // what the COM registry knows the port by
    std::string spare_identity;   // when another present port has `identity`
};

// Every present tty with hardware behind it and every USB device; false when
// the enumeration could not start.
bool dev_udev_enumerate(std::vector<dev_udev_row>& rows);

// The enumeration the scan runs: dev_udev_enumerate unless a test puts one
// of its own in place (an enumeration that fails, say).
using f_dev_enumerate = bool (*)(std::vector<dev_udev_row>& rows);
extern std::atomic<f_dev_enumerate> dev_enumerator;

// Valid UTF-8 of at most `max_chars` characters: ill-formed bytes and control
// characters become U+FFFD.
std::string dev_clean_text(const char* raw, size_t max_chars);
// [A-Za-z0-9._-] kept, any other character one '_', at most 64.
std::string dev_clean_serial(const char* raw);

}  // namespace qn
