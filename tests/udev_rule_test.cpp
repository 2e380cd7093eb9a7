// The udev rule the package installs gives a light source's serial port to
// the person at the seat. Its ids must be the ones the program looks for,
// and it must pick the light sources' tty nodes, and nothing else, out of
// a device tree as udev presents it (umockdev's, under umockdev-wrapper).
#include "umockdev_bed.h"

#include <fnmatch.h>
#include <libudev.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "LEDCtrlLocal.h"
#include "text_match.h"

namespace {

using namespace qn::test;

// One key of a rule: NAME{attribute} operator "value".
struct Key {
    std::string name;
    std::string attribute;
    std::string op;
    std::string value;
};

// The rule lines of the file, each as its keys; a line that does not read
// as keys fails the test.
std::vector<std::vector<Key>> read_rules(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<std::vector<Key>> rules;
    const std::string key_form = R"re(\s*([A-Z_]+)(?:\{([^}]*)\})?(==|!=|\+=|-=|:=|=)"([^"]*)"\s*(,|$))re";
    std::string line;
    while (std::getline(in, line)) {
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        std::vector<Key> rule;
        size_t at = 0;
        while (at != line.size()) {
            size_t end = 0;
            const auto m = search(line, key_form, at, true, &end);
            if (!m) break;
            rule.push_back({(*m)[1], (*m)[2], (*m)[3], (*m)[4]});
            at = end;
            if ((*m)[5].empty()) break;
        }
        EXPECT_TRUE(at == line.size()) << "cannot read the rule: " << line;
        rules.push_back(rule);
    }
    return rules;
}

bool glob_match(const std::string& pattern, const char* value)
{
    return value != nullptr && fnmatch(pattern.c_str(), value, 0) == 0;
}

bool compare(const Key& key, const char* value)
{
    return glob_match(key.value, value) == (key.op == "==");
}

// Whether the rule's match keys all hold for the device, as udev evaluates
// them: ATTR keys on the device, ATTRS keys all on one device of the chain
// from it up to the root.
bool rule_matches(const std::vector<Key>& rule, udev_device* device)
{
    std::vector<Key> parent_attributes;
    for (const Key& key : rule) {
        if (key.op != "==" && key.op != "!=") continue;
        if (key.name == "SUBSYSTEM") {
            if (!compare(key, udev_device_get_subsystem(device))) return false;
        } else if (key.name == "KERNEL") {
            if (!compare(key, udev_device_get_sysname(device))) return false;
        } else if (key.name == "ATTR") {
            if (!compare(key, udev_device_get_sysattr_value(device, key.attribute.c_str()))) return false;
        } else if (key.name == "ATTRS") {
            parent_attributes.push_back(key);
        } else {
            ADD_FAILURE() << "this test cannot match the key " << key.name;
            return false;
        }
    }
    if (parent_attributes.empty()) return true;
    for (udev_device* d = device; d != nullptr; d = udev_device_get_parent(d)) {
        bool all = true;
        for (const Key& key : parent_attributes)
            all = all && compare(key, udev_device_get_sysattr_value(d, key.attribute.c_str()));
        if (all) return true;
    }
    return false;
}

TEST(UdevRule, NamesTheProgramsIdsAndGivesTheSeatAccess)
{
    const std::vector<std::vector<Key>> rules = read_rules(QN_UDEV_RULE);
    ASSERT_EQ(rules.size(), 1u);
    std::vector<std::string> keys;
    for (const Key& key : rules[0])
        keys.push_back(key.name + (key.attribute.empty() ? "" : "{" + key.attribute + "}") + key.op + key.value);
    EXPECT_EQ(keys, (std::vector<std::string>{"SUBSYSTEM==tty", "ATTRS{idVendor}==" + hex4(lumivex::LumivexVendorID),
                                              "ATTRS{idProduct}==" + hex4(lumivex::LumivexProductID),
                                              "TAG+=uaccess"}));
}

TEST(UdevRule, MatchesTheLightSourcesSerialPortsAndNothingElse)
{
    Testbed bed;
    ASSERT_TRUE(umockdev_in_mock_environment()) << "run under umockdev-wrapper";
    const std::vector<std::vector<Key>> rules = read_rules(QN_UDEV_RULE);
    ASSERT_EQ(rules.size(), 1u);

    struct Case {
        const char* what;
        Usb device;
        bool matches;  // its tty
    };
    const std::vector<Case> cases{
        {"a light source", {.port = "1", .tty = "ttyACM0"}, true},
        {"one without a serial number", {.port = "2", .tty = "ttyACM1", .serial = std::nullopt}, true},
        {"one behind another serial driver", {.port = "3", .tty = "ttyUSB0", .driver = "ftdi_sio"}, true},
        {"another product of the maker", {.port = "4", .tty = "ttyACM2", .pid = hex4(kBedProductId + 1)}, false},
        {"another maker's product", {.port = "5", .tty = "ttyACM3", .vid = hex4(kBedVendorId ^ 0x0101)}, false},
        {"a device without ids", {.port = "6", .tty = "ttyACM4", .vid = "", .pid = ""}, false},
        // Its USB device, which is no serial port.
        {"a light source without a serial port", {.port = "7", .tty = ""}, false},
    };
    std::set<std::string> expected;
    for (const Case& c : cases) {
        bed.plug(c.device);
        if (c.matches) expected.insert(c.device.tty);
    }

    udev* u = udev_new();
    ASSERT_NE(u, nullptr);
    udev_enumerate* list = udev_enumerate_new(u);
    udev_enumerate_add_match_subsystem(list, "tty");
    udev_enumerate_add_match_subsystem(list, "usb");
    ASSERT_EQ(udev_enumerate_scan_devices(list), 0);
    std::set<std::string> matched;
    size_t seen = 0;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(list))
    {
        udev_device* device = udev_device_new_from_syspath(u, udev_list_entry_get_name(entry));
        ASSERT_NE(device, nullptr);
        ++seen;
        if (rule_matches(rules[0], device)) matched.insert(udev_device_get_sysname(device));
        udev_device_unref(device);
    }
    udev_enumerate_unref(list);
    udev_unref(u);
    // Every device, its interface and its tty, where it has one.
    EXPECT_EQ(seen, 3 * cases.size() - 2);
    EXPECT_EQ(matched, expected);
}

}  // namespace
