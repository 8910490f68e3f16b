// brenstore: publishes a signed installer into a store folder, as a host
// administrator would.  Options are checked first (status 2 for each bad
// one); a publish that fails says why (status 1).
#include <glib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "publish.h"
#include "storeNames.h"

namespace {

// Picks a command from the first argument and, for publish, turns the options into one request.
// Parsing errors end the run at once, while problems with the parsed values are gathered and
// printed together. Only when that list is empty is the request completed and handed to
// brenstore::Publish, so no option mistake reaches the store. A single reason string is shared by
// the checks, and each reason is used before the next check can overwrite it.
constexpr int kStatusFailed = 1;
constexpr int kStatusUsage = 2;

// the guest's default store folder of the tools and its version key
constexpr const char *kDefaultResource = "/brennic/apps/brentools/windows${ARCH}/";
// Goes through the same check as a key given on the command line, as the default resource does.
constexpr const char *kDefaultVersionKey = "brentools";

constexpr const char *kSummary = "Commands:\n"
                                 "  publish   sign an installer and publish it into a store\n"
                                 "\n"
                                 "brenstore publish --help lists its options;\n"
                                 "brenstore --version prints the version.";

// Returns the status so that a caller can report and leave in one statement.
int Usage(const char *message) {
  fprintf(stderr, "brenstore: %s (see brenstore --help)\n", message);
  return kStatusUsage;
}

// Expects argv[0] to be the command word itself; options start at index 1.
int Publish(int argc, char **argv) {
  // Null serves twice: it marks an option that was not given, and it lets the automatic g_free run
  // on every return path.
  g_autofree char *store = nullptr;
  g_autofree char *installer = nullptr;
  g_autofree char *version = nullptr;
  g_autofree char *key = nullptr;
  g_autofree char *cert = nullptr;
  g_autofree char *resource = nullptr;
  g_autofree char *folder = nullptr;
  g_autofree char *file = nullptr;
  g_autofree char *versionKey = nullptr;
  // Must be a gboolean, not a bool: GLib writes a whole gboolean through the pointer in the table.
  gboolean includeCert = FALSE;
  // FILENAME everywhere: the bytes as given, checked below, whatever the locale
  GOptionEntry entries[] = {
      {"store", 0, 0, G_OPTION_ARG_FILENAME, &store, "the folder the host serves as the store",
       "DIR"},
      {"installer", 0, 0, G_OPTION_ARG_FILENAME, &installer, "the unsigned installer", "FILE"},
      {"version", 0, 0, G_OPTION_ARG_FILENAME, &version,
       "its tools version; must match its own version resource", "A.B.C"},
      {"key", 0, 0, G_OPTION_ARG_FILENAME, &key, "the signing key (PEM, no passphrase)", "KEY.pem"},
      {"cert", 0, 0, G_OPTION_ARG_FILENAME, &cert, "the key's certificate (PEM)", "CERT.pem"},
      {"resource", 0, 0, G_OPTION_ARG_FILENAME, &resource,
       "the store folder of the tools (default /brennic/apps/brentools/windows${ARCH}/; "
       "${ARCH} is 32)",
       "PATH"},
      {"folder", 0, 0, G_OPTION_ARG_FILENAME, &folder,
       "the version folder below it (default A.B.C/)", "FOLDER/"},
      {"file", 0, 0, G_OPTION_ARG_FILENAME, &file,
       "the installer's name in the store (default: its own name)", "NAME"},
      {"version-key", 0, 0, G_OPTION_ARG_FILENAME, &versionKey,
       "the collection member that names the version folder (default brentools)", "NAME"},
      {"include-cert", 0, 0, G_OPTION_ARG_NONE, &includeCert,
       "put the certificate into the signature (default: left out)", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  // Has to come before parsing: GLib shows this name in the usage line and would otherwise fall
  // back to argv[0], the bare word publish.
  g_set_prgname("brenstore publish");
  g_autoptr(GOptionContext) options =
      g_option_context_new("- sign an installer and publish it into a store");
  // The entries carry the addresses of the locals above, so parsing must happen while those are in
  // scope.
  g_option_context_add_main_entries(options, entries, nullptr);
  g_option_context_set_description(
      options,
      "Writes <store><resource><folder><file> (the installer with its signature appended),\n"
      "<store><resource><folder>metadata.json (the leaf document) and\n"
      "<store><resource>metadata.json (the collection document), in that order, each\n"
      "atomically.  Other members of an existing collection document are kept.\n");
  g_autoptr(GError) error = nullptr;
  // Parsing removes what it recognises from argv and lowers argc. A --help is answered inside this
  // call, which prints the help and exits with status 0.
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    fprintf(stderr, "brenstore publish: %s (see brenstore publish --help)\n", error->message);
    return kStatusUsage;
  }

  std::vector<std::string> problems;
  // Only leftovers remain here: "publish --store S extra" has shrunk to "publish extra", so index
  // 1 is reported.
  for (int i = 1; i < argc; i++) {
    problems.push_back(std::string("unexpected argument '") + argv[i] + "'");
  }
  // Built after parsing because it copies the pointers as they are now; earlier they would all be
  // null.
  const struct {
    const char *name;
    const char *value;
  } required[] = {{"--store", store},
                  {"--installer", installer},
                  {"--version", version},
                  {"--key", key},
                  {"--cert", cert}};
  for (const auto &r : required) {
    // An empty value, as in --store "", counts as missing.
    if (r.value == nullptr || r.value[0] == '\0') {
      problems.push_back(std::string(r.name) + " is required");
    }
  }

  brenstore::PublishRequest request;
  std::string why;
  bool versionOk = false;
  // A missing or empty version is already on the list, so it is not reported a second time.
  if (version != nullptr && version[0] != '\0') {
    std::optional<brenstore::ToolsVersion> parsed = brenstore::ParseToolsVersion(version, &why);
    if (parsed) {
      request.version = *parsed;
      versionOk = true;
    } else {
      problems.push_back(std::string("--version '") + version + "' " + why);
    }
  }
  const char *resourceText = resource != nullptr ? resource : kDefaultResource;
  // The returned text is kept, not the option's own: publishing joins store, resource, folder and
  // file name without adding separators, so it depends on the normalised form.
  std::optional<std::string> normalised = brenstore::NormaliseResource(resourceText, &why);
  if (normalised) {
    request.resource = *normalised;
  } else {
    problems.push_back(std::string("--resource '") + resourceText + "' " + why);
  }
  // without --folder the folder follows the version, once that is known
  if (folder != nullptr) {
    normalised = brenstore::NormaliseFolder(folder, &why);
    if (normalised) {
      request.folder = *normalised;
    } else {
      problems.push_back(std::string("--folder '") + folder + "' " + why);
    }
  } else if (versionOk) {
    // Version 1.2.3 gives "1.2.3/", with the slash that the later joining needs. After a bad
    // version the folder stays empty, but the run then ends at the problem list.
    request.folder = request.version.Text() + "/";
  }
  if (file != nullptr) {
    request.fileName = file;
    if (!brenstore::CheckFileName(request.fileName, &why)) {
      problems.push_back(std::string("--file '") + file + "' " + why);
    }
  } else if (installer != nullptr && installer[0] != '\0') {
    // "/tmp/setup.exe" is published as "setup.exe". The name is checked like one from --file,
    // since it ends up in the leaf document as well as on disk.
    g_autofree char *base = g_path_get_basename(installer);
    request.fileName = base;
    if (!brenstore::CheckFileName(request.fileName, &why)) {
      problems.push_back(std::string("the installer's own name '") + base + "' " + why +
                         "; name it in the store with --file");
    }
  }
  request.versionKey = versionKey != nullptr ? versionKey : kDefaultVersionKey;
  if (!brenstore::CheckVersionKey(request.versionKey, &why)) {
    problems.push_back("--version-key '" + request.versionKey + "' " + why);
  }
  // The gate for everything below: past it the five required pointers are known to be non-null,
  // which their conversion to std::string relies on.
  if (!problems.empty()) {
    for (const std::string &p : problems) {
      fprintf(stderr, "brenstore publish: %s\n", p.c_str());
    }
    fprintf(stderr, "(see brenstore publish --help)\n");
    return kStatusUsage;
  }

  // "DIR/" and "DIR" name the same store; keep the paths in messages tidy
  request.storeDir = store;
  // Stops at one character so that the root "/" does not become an empty path; "/srv/store//"
  // becomes "/srv/store".
  while (request.storeDir.size() > 1 && request.storeDir.back() == '/') {
    request.storeDir.pop_back();
  }
  request.installerPath = installer;
  request.keyPath = key;
  request.certPath = cert;
  request.includeCert = includeCert;
  brenstore::PublishResult result;
  // Qualified because this function has the same name. Its result is filled in only on success, so
  // it must not be read after a failure.
  if (!brenstore::Publish(request, &result, &why)) {
    fprintf(stderr, "brenstore publish: %s\n", why.c_str());
    return kStatusFailed;
  }
  // The size and the digest both describe the published file, signature and trailer included, not
  // the installer that was passed in.
  printf("published %s as %s (%" G_GUINT64_FORMAT " bytes, sha-256 %s)\n",
         request.version.Text().c_str(), result.installerStorePath.c_str(), result.installerBytes,
         result.sha256.c_str());
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  // Without this check argv[1] could be null and the comparisons below would read through it.
  if (argc < 2) {
    return Usage("a command is needed");
  }
  const char *command = argv[1];
  if (strcmp(command, "--help") == 0 || strcmp(command, "-h") == 0 ||
      strcmp(command, "help") == 0) {
    printf("Usage: brenstore COMMAND [OPTIONS]\n\n%s\n", kSummary);
    return 0;
  }
  if (strcmp(command, "--version") == 0) {
    printf("brenstore %s\n", BRENSTORE_VERSION);
    return 0;
  }
  // Dropping the program name makes "brenstore publish --store S" arrive as three arguments with
  // "publish" at index 0.
  if (strcmp(command, "publish") == 0) {
    // the command's own name stands in for the program's in its messages
    return Publish(argc - 1, argv + 1);
  }
  // The temporary string lives until Usage has returned, so the pointer stays valid while it
  // prints.
  return Usage((std::string("unknown command '") + command + "'").c_str());
}
