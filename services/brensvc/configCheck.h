// What is wrong with a configuration that parsed: sections and keys that
// nothing reads, values that the code reading them would not use as written
// (out of range, not one of the words it knows: the default is then used),
// a store address that no transfer can use, trust anchors that name
// nothing usable.  Judged each time a configuration is loaded, and by
// `brensvc --check-config`, so a mistake shows at once rather than at the
// next run, which still fails then as it would.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace brensvc {

struct KnownConfigGroup {
  const char *group;
  std::vector<const char *> keys;
};

// The groups that are read (by the service, its library or the upgrade
// plug-in), each with every key that is read in it.
const std::vector<KnownConfigGroup> &KnownConfigKeys();

// One mistake: where it is and why the value is not used as written.
struct ConfigFinding {
  unsigned line = 0;  // 1-based line of the key (or of the section); 0: not found
  std::string group;
  std::string key;    // empty: the whole section
  std::string value;  // as written, escaped for one line
  std::string reason; // what is wrong and what is used instead
  // a value the service would not use as written; false for a section that
  // resembles none that is read here (another plug-in may read it): a note
  bool mistake = true;
};

// Every finding of keyFile, loaded from bytes (which give the lines), in the
// order of the file; empty when all is well.
std::vector<ConfigFinding> CheckConfig(GKeyFile *keyFile, const std::string &bytes);

// "FILE:LINE: [section] key=value: reason" ("FILE:LINE: [section]: reason"
// for a section), FILE and LINE left out when not known.
std::string FormatFinding(const std::string &path, const ConfigFinding &finding);

// Logs each finding, "config: " and the formatted finding: a mistake at
// warning level, a note at message level.
void WarnAboutConfig(GKeyFile *keyFile, const std::string &path, const std::string &bytes);

// brensvc --check-config: judges the file at path as the service would load
// it, prints each finding on stdout (a file that cannot be read or parsed
// on stderr); the exit status: 0 when the service would use every value as
// written (notes only), 1 otherwise.  named: the path was given with --config, so an
// absent file is a mistake (the default path may be absent: the defaults).
int CheckConfigFile(const std::string &path, bool named);

} // namespace brensvc
