// What is wrong with a configuration that parsed: keys nobody reads in the
// groups whose keys are all known here, a store address that no transfer
// can use, trust anchors that name nothing usable.  Judged each time a
// configuration is loaded, so a mistake shows at once rather than at the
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

// The groups whose every key is known, with those keys.
const std::vector<KnownConfigGroup> &KnownConfigKeys();

// One warning text per problem (no final newline), in the order of the
// groups above, then the store address, then the anchors; empty when all is
// well.  Values from the file are escaped.
std::vector<std::string> ConfigWarnings(GKeyFile *keyFile);

// Logs each of ConfigWarnings at warning level.
void WarnAboutConfig(GKeyFile *keyFile);

} // namespace brensvc
