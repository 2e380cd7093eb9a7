// Named timer configurations: one ini file per name in the configuration
// folder, holding per connected controller its cycle length, trigger mode,
// its user flags and the two event pairs of every present LED channel and
// TTL output. Files of the Windows program read and write the same.
//
// Free of any window: the timer window adds the boxes, the cursor and, after
// a load, the refresh of its frames and the device writes. Main thread only.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "comport_ctrl.h"
#include "ini_file.h"

namespace lumivex {

// A connected controller and the main window's flags of it (its user
// record's UseAux and RunInclude); a null flag is neither written nor read.
struct TTimerConfigController {
    PLumivex Lumivex = nullptr;
    bool* UseAux = nullptr;
    bool* RunInclude = nullptr;
};
using TTimerConfigControllers = std::span<const TTimerConfigController>;

// Times and cycles that a file can bring in: what the protocol carries.
inline constexpr int64_t kTimerConfigMaxMs = 9999;

// "LUMIVEX:" and the serial text up to its first NUL, at most 32
// characters, without blanks and control characters at either end.
std::string TimerConfigSection(const TLumivex& Lumivex);

// A typed name. Refused: one holding / \ : * ? " < > |, a character below
// 0x20 or 0x7F, and "." and "..": such a name would reach outside the
// folder or make no file on the other system. Anything else is used as
// typed.
enum class TConfigName { Valid, Empty, Refused };
TConfigName CheckConfigName(std::string_view Name);

// A listed configuration: the name shown (the file name without its last
// extension) and the real file name that load and delete take.
struct TTimerConfigEntry {
    std::string Name;
    std::string FileName;
    bool operator==(const TTimerConfigEntry&) const = default;
};
// The regular files of `Folder` (hidden ones too) whose names end in ".ini"
// in any case, sorted by name without regard to ASCII case. Empty when the
// folder cannot be read.
std::vector<TTimerConfigEntry> ListTimerConfigs(const std::string& Folder);

// Where a save under a typed name goes: an existing configuration whose file
// name matches Name + ".ini" in any case (so "Blue.INI" of the other system
// is the same configuration), else Name + ".ini", new. Nothing for a name
// CheckConfigName does not take as valid (the folder is not looked at then)
// nor for one whose Name + ".ini" is there as anything but a regular file (a
// link, a folder), which the list does not show.
struct TSaveTarget {
    std::string FileName;
    bool Exists = false;
};
std::optional<TSaveTarget> FindSaveTarget(const std::string& Folder, std::string_view Name);

// A day count as saved: general format, up to 15 significant digits, "."
// whatever the locale.
std::string TimerConfigTimeText(double Days);

// What a save writes, in memory: "INFO" with CREATE_WRITE_TIME (only when
// New) and LAST_WRITE_TIME, then each controller's section in list order.
// Everything else in the file stays.
void WriteTimerConfig(qn::platform::IniFile& Ini, TTimerConfigControllers Controllers, double Now, bool New);
// Reads each controller's section into its records and flags; a value that
// is missing or does not parse keeps the current one, times and cycles are
// limited to 0..9999. Controllers without a section, sections without a
// controller and absent channels and outputs are left alone.
void ReadTimerConfig(const qn::platform::IniFile& Ini, TTimerConfigControllers Controllers);

// Saves into FileName of Folder, all or nothing: the whole text goes to a
// temporary file beside it (never named "*.ini"), is synced and renamed over
// the old one. false, with the reason in *Error, when FileName is not one
// path component, is there as a link or anything else but a regular file the
// user may write, or anything failed; the old file is then unchanged.
bool SaveTimerConfig(const std::string& Folder, const std::string& FileName, TTimerConfigControllers Controllers,
                     double Now, std::string* Error = nullptr);

enum class TLoadResult { Loaded, Missing, Unreadable };
// Reads FileName of Folder into the controllers. A FileName that is not one
// path component is Missing, with no file touched; a link is Unreadable.
TLoadResult LoadTimerConfig(const std::string& Folder, const std::string& FileName,
                            TTimerConfigControllers Controllers);

// Deletes FileName of Folder; true when it existed (the list is then made
// again), whether or not the delete went through.
bool DeleteTimerConfig(const std::string& Folder, const std::string& FileName);

// Removes the temporary files that saves cut short by the end of a process
// left in Folder; only while no other process can be saving there. Returns
// how many were removed.
int RemoveTimerConfigLeftovers(const std::string& Folder);

// The configuration folder under the local configuration folder, ending in
// "/", made (0700, with its parents) when missing.
std::string MakeTimerConfigFolder(const std::string& ConfigLocal);

}  // namespace lumivex
