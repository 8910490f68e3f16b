// brenhost: the host side, simulated.  Options, then the RPC socket, the
// store and the console on one main loop.
#include <glib-unix.h>
#include <gio/gio.h>
#include <glib.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>

#include <wincompat/wintypes.h>

#include "console.h"
#include "replies.h"
#include "rpcServer.h"
#include "store.h"
#include "transcript.h"

// under the runtime root, where brensvc looks by default
#define BRENHOST_SOCKET_NAME "host.sock"

namespace {

// GLib runs this from the main loop, not inside the signal handler. It keeps its source, because
// main removes both signal sources by id after the loop and those ids must still exist then.
gboolean QuitOnSignalCb(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop *>(loop));
  return G_SOURCE_CONTINUE;
}

// The whole text has to be a plain decimal number: an empty text, a sign, spaces or a suffix as in
// 12k all fail, and so does a value above max.
bool ParseCount(const char *text, guint64 max, guint64 *out) {
  return text != nullptr && g_ascii_string_to_unsigned(text, 10, 0, max, out, nullptr);
}

// whole seconds from 1 up to what a GLib timeout in milliseconds holds
bool ParseSeconds(const char *text, guint64 *out) {
  // The limit is 4294967 s: times 1000 that is 4294967000, which still fits a 32-bit guint, while
  // one second more would wrap round to a short timeout.
  return text != nullptr &&
         g_ascii_string_to_unsigned(text, 10, 1, G_MAXUINT / 1000, out, nullptr);
}

// the folder (and its parents) for the default socket, 0755 whatever the
// umask where it is made here
bool MakeSocketFolder(const std::string &folder, GError **error) {
  // Taking errno as an argument saves it before the calls that build the message can change it.
  // The result is always false, so a caller can report and return in one expression.
  auto failed = [&](int err) {
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "cannot make the socket folder %s: %s",
                folder.c_str(), g_strerror(err));
    return false;
  };
  g_autofree char *parent = g_path_get_dirname(folder.c_str());
  // Missing parents are made too, but their mode is still cut by the umask; only the last folder
  // gets its exact mode below.
  if (g_mkdir_with_parents(parent, 0755) != 0) {
    return failed(errno);
  }
  // mkdir applies the umask, so under 077 the folder would come out as 0700 and other users could
  // not reach the socket. The chmod sets 0755, and only on a folder this call has made.
  if (mkdir(folder.c_str(), 0755) == 0) {
    return chmod(folder.c_str(), 0755) == 0 || failed(errno);
  }
  if (errno != EEXIST) {
    return failed(errno);
  }
  // something else in its place fails below, where the socket is made
  return true;
}

} // namespace

// Exits with 2 for a bad command line, 1 when something cannot be opened or served, and 0 after a
// normal end.
int main(int argc, char **argv) {
  g_autofree char *socketPath = nullptr;
  g_autofree char *chardevPath = nullptr;
  g_autofree char *transcriptPath = nullptr;
  g_autofree char *poweronPolicy = nullptr;
  g_autofree char *storeDir = nullptr;
  g_autofree char *storeSocket = nullptr;
  g_autofree char *execScript = nullptr;
  // These stay text until they are checked: a gint could not hold the full range of a byte count,
  // and a null pointer tells an option not given from one given as 0, which --store-truncate
  // accepts.
  g_autofree char *truncateText = nullptr;
  g_autofree char *rateText = nullptr;
  g_autofree char *requestTimeoutText = nullptr;
  g_autofree char *idleTimeoutText = nullptr;
  g_autofree char *sendTimeoutText = nullptr;
  g_autofree char *pantrelText = nullptr;
  g_auto(GStrv) replies = nullptr;
  // The help texts of --host-version and --host-type spell these defaults out by hand, so a change
  // of either macro needs a change there too.
  gint hostVersion = BRENHOST_DEFAULT_HOST_VERSION;
  gint hostType = BRENHOST_DEFAULT_HOST_TYPE;
  gint storePort = 0;
  gint failFirst = 0;
  gboolean noConsole = FALSE;
  gboolean showVersion = FALSE;
  // The table points at the locals above, which the parser fills in. The entry with a null name
  // ends it and has to stay last.
  GOptionEntry entries[] = {
      {"socket", 0, 0, G_OPTION_ARG_FILENAME, &socketPath,
       "RPC socket to listen on (default $BRENTOOLS_RUNTIME_ROOT/" BRENHOST_SOCKET_NAME ")",
       "PATH"},
      {"chardev", 0, 0, G_OPTION_ARG_FILENAME, &chardevPath,
       "serve a virtual machine's virtio-serial port instead: connect to QEMU's chardev socket "
       "(-chardev socket,path=PATH,server=on,wait=off)",
       "PATH"},
      {"transcript", 0, 0, G_OPTION_ARG_FILENAME, &transcriptPath,
       "write one JSON object per exchange to FILE", "FILE"},
      {"poweron-policy", 0, 0, G_OPTION_ARG_STRING, &poweronPolicy,
       "answer to hyx.autoupgrade.poweron_policy (default " BRENHOST_DEFAULT_POWERON_POLICY ")",
       "VALUE"},
      {"pantrel", 0, 0, G_OPTION_ARG_STRING, &pantrelText,
       "whether the Pantrel is offered when a guest asks (default off)", "on|off"},
      {"host-version", 0, 0, G_OPTION_ARG_INT, &hostVersion, "the host's version (default 1)",
       "N"},
      {"host-type", 0, 0, G_OPTION_ARG_INT, &hostType, "the host's type (default 2, Tarsk)", "N"},
      {"reply", 0, 0, G_OPTION_ARG_STRING_ARRAY, &replies,
       "answer messages beginning with PREFIX with TEXT; !TEXT fails, <none> sends no text "
       "(repeatable)",
       "PREFIX=TEXT"},
      {"store", 0, 0, G_OPTION_ARG_FILENAME, &storeDir, "serve this folder as the Pantrel store",
       "DIR"},
      {"store-port", 0, 0, G_OPTION_ARG_INT, &storePort,
       "loopback port of the store (default 0: any free one, printed)", "PORT"},
      {"store-socket", 0, 0, G_OPTION_ARG_FILENAME, &storeSocket,
       "serve the store on this UNIX socket instead", "PATH"},
      {"store-fail-first", 0, 0, G_OPTION_ARG_INT, &failFirst,
       "the first N store requests answer 500", "N"},
      {"store-truncate", 0, 0, G_OPTION_ARG_STRING, &truncateText,
       "store bodies end after BYTES (the length announced stays the file's)", "BYTES"},
      {"store-rate", 0, 0, G_OPTION_ARG_STRING, &rateText,
       "store bodies go at most BYTES_PER_SEC", "BYTES_PER_SEC"},
      {"store-request-timeout", 0, 0, G_OPTION_ARG_STRING, &requestTimeoutText,
       "close a store connection that has not sent a whole request within SECONDS (default 10)",
       "SECONDS"},
      {"store-idle-timeout", 0, 0, G_OPTION_ARG_STRING, &idleTimeoutText,
       "close a store connection idle between requests for SECONDS (default 30)", "SECONDS"},
      {"store-send-timeout", 0, 0, G_OPTION_ARG_STRING, &sendTimeoutText,
       "close a store connection whose client takes no byte of an answer for SECONDS "
       "(default 30)",
       "SECONDS"},
      {"exec", 0, 0, G_OPTION_ARG_STRING, &execScript,
       "console commands to run first, separated by ';'", "'CMD; CMD'"},
      {"no-console", 0, 0, G_OPTION_ARG_NONE, &noConsole,
       "do not read standard input (the host then ends on SIGTERM or SIGINT only)", nullptr},
      {"version", 0, 0, G_OPTION_ARG_NONE, &showVersion, "print the version and end", nullptr},
      {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}};
  g_autoptr(GOptionContext) options = g_option_context_new("- the simulated host");
  g_option_context_add_main_entries(options, entries, nullptr);
  std::string description = std::string("Console commands (standard input, or --exec):\n") +
                            brenhost::ConsoleHelp() + "\n";
  g_option_context_set_description(options, description.c_str());
  g_autoptr(GError) error = nullptr;
  if (!g_option_context_parse(options, &argc, &argv, &error)) {
    fprintf(stderr, "brenhost: %s\n", error->message);
    return 2;
  }
  // This comes before the range checks, so --version works even beside a port out of range. A port
  // that is no number at all has already failed in the parser.
  if (showVersion) {
    printf("brenhost %s\n", BRENHOST_VERSION);
    return 0;
  }
  brenhost::StoreOptions storeOptions;
  // Scratch for the checks below: each one overwrites it, and the values that count are parsed
  // again once all options have passed.
  guint64 value = 0;
  // each bad option its own line, so that all of them show at once
  bool bad = false;
  auto badOption = [&bad](const char *what) {
    fprintf(stderr, "brenhost: %s (see --help)\n", what);
    bad = true;
  };
  // The parser has taken the options it knows out of argv, so whatever is left after the program
  // name is a stray argument.
  for (int i = 1; i < argc; i++) {
    fprintf(stderr, "brenhost: unexpected argument '%s' (see --help)\n", argv[i]);
    bad = true;
  }
  if (socketPath != nullptr && chardevPath != nullptr) {
    badOption("--socket and --chardev: the guest is served one way; give one of them");
  }
  // The port, the count and the host version are cast to unsigned further down, so a negative one
  // has to be stopped here: -1 would become 4294967295.
  if (storePort < 0 || storePort > 65535) {
    badOption("--store-port wants a port from 0 to 65535");
  }
  if (failFirst < 0) {
    badOption("--store-fail-first wants a count, 0 or more");
  }
  if (hostVersion < 0) {
    badOption("--host-version wants a number, 0 or more");
  }
  if (truncateText != nullptr && !ParseCount(truncateText, G_MAXUINT64, &value)) {
    badOption("--store-truncate wants a byte count");
  }
  // ParseCount accepts 0, so a zero rate is refused separately. The order matters: value holds
  // this option's number only after the parse.
  if (rateText != nullptr && (!ParseCount(rateText, G_MAXUINT32, &value) || value == 0)) {
    badOption("--store-rate wants a positive byte count");
  }
  if (requestTimeoutText != nullptr && !ParseSeconds(requestTimeoutText, &value)) {
    badOption("--store-request-timeout wants a positive number of seconds");
  }
  if (idleTimeoutText != nullptr && !ParseSeconds(idleTimeoutText, &value)) {
    badOption("--store-idle-timeout wants a positive number of seconds");
  }
  if (sendTimeoutText != nullptr && !ParseSeconds(sendTimeoutText, &value)) {
    badOption("--store-send-timeout wants a positive number of seconds");
  }
  if (pantrelText != nullptr && strcmp(pantrelText, "on") != 0 && strcmp(pantrelText, "off") != 0) {
    badOption("--pantrel wants on or off");
  }
  if (bad) {
    return 2;
  }
  // The second pass parses the same texts with the same limits and stores the results. An option
  // not given leaves the default in StoreOptions untouched.
  if (truncateText != nullptr && ParseCount(truncateText, G_MAXUINT64, &value)) {
    storeOptions.truncateBytes = value;
  }
  if (rateText != nullptr && ParseCount(rateText, G_MAXUINT32, &value)) {
    storeOptions.rateBytesPerSec = value;
  }
  if (requestTimeoutText != nullptr && ParseSeconds(requestTimeoutText, &value)) {
    storeOptions.requestTimeoutSec = static_cast<unsigned>(value);
  }
  if (idleTimeoutText != nullptr && ParseSeconds(idleTimeoutText, &value)) {
    storeOptions.idleTimeoutSec = static_cast<unsigned>(value);
  }
  if (sendTimeoutText != nullptr && ParseSeconds(sendTimeoutText, &value)) {
    storeOptions.sendTimeoutSec = static_cast<unsigned>(value);
  }

  brenhost::Responder responder;
  responder.SetHostVersion(static_cast<unsigned>(hostVersion), hostType);
  // Only on, off or no option at all gets this far, and the last two both mean off.
  responder.SetPantrelEnabled(pantrelText != nullptr && strcmp(pantrelText, "on") == 0);
  if (poweronPolicy != nullptr) {
    responder.SetPoweronPolicy(poweronPolicy);
  }
  // replies is null without --reply, otherwise a null-terminated array in command-line order.
  // Unlike the checks above, the first bad rule ends the program at once.
  for (char **r = replies; r != nullptr && *r != nullptr; r++) {
    std::string why;
    std::optional<brenhost::ReplyRule> rule = brenhost::ParseReplyRule(*r, &why);
    if (!rule) {
      fprintf(stderr, "brenhost: --reply '%s': %s\n", *r, why.c_str());
      return 2;
    }
    responder.AddRule(std::move(*rule));
  }

  // a guest that goes must not take the host with it
  signal(SIGPIPE, SIG_IGN);
  // Line buffering lets each line of output through at once even when stdout is a pipe or a file,
  // where it would otherwise wait for a full buffer.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  brenhost::Transcript transcript;
  if (transcriptPath != nullptr && !transcript.Open(transcriptPath)) {
    fprintf(stderr, "brenhost: cannot write %s: %s\n", transcriptPath, g_strerror(errno));
    return 1;
  }
  GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
  int status = 0;
  {
    // The inner block sets the order of destruction: console, store and rpc go before the loop is
    // released, as their callbacks hold a bare pointer to it. The responder and the transcript are
    // declared outside and outlive all three.
    brenhost::RpcServer rpc(&responder, &transcript);
    std::string path = socketPath != nullptr
                           ? std::string(socketPath)
                           : std::string(WinCompat_RuntimeRoot()) + "/" BRENHOST_SOCKET_NAME;
    std::unique_ptr<brenhost::StoreServer> store;
    // The default folder is the guest service's runtime folder: on a host
    // with only this side installed nobody has made it.  Made here with the
    // mode the service gives it; a folder that is there is left as it is.
    bool defaultSocket = socketPath == nullptr && chardevPath == nullptr;
    // error is still null after a success here, as GLib requires before it is handed to the next
    // call.
    if (defaultSocket && !MakeSocketFolder(WinCompat_RuntimeRoot(), &error)) {
      fprintf(stderr, "brenhost: %s; --socket PATH listens elsewhere\n", error->message);
      g_main_loop_unref(loop);
      return 1;
    }
    // With --chardev the path above goes unused. The callback may run long after this statement,
    // so it captures status by reference, and status is declared outside the block to outlive rpc.
    bool served = chardevPath != nullptr
                      ? rpc.ConnectChardev(chardevPath,
                                           [loop, &status] {
                                             status = 1;
                                             g_main_loop_quit(loop);
                                           },
                                           &error)
                      : rpc.Listen(path, &error);
    if (!served) {
      fprintf(stderr, "brenhost: %s%s\n", error->message,
              defaultSocket ? "; --socket PATH listens elsewhere" : "");
      // No return here: the status skips the console and the loop, and control still reaches the
      // common release at the end.
      status = 1;
    } else if (storeDir != nullptr) {
      // The store options have an effect only together with --store; without it they are checked
      // and then ignored.
      storeOptions.dir = storeDir;
      storeOptions.port = static_cast<unsigned>(storePort);
      storeOptions.socketPath = storeSocket != nullptr ? storeSocket : "";
      storeOptions.failFirst = static_cast<unsigned>(failFirst);
      store = std::make_unique<brenhost::StoreServer>(&transcript);
      if (!store->Start(storeOptions, &error)) {
        fprintf(stderr, "brenhost: store: %s\n", error->message);
        status = 1;
      }
    }
    if (status == 0) {
      if (chardevPath == nullptr) {
        transcript.Note("listening on " + path);
      }
      // Declared last, so it is destroyed first, while the rpc, responder and transcript it points
      // to still exist.
      brenhost::Console console(&rpc, &responder, &transcript, [loop] { g_main_loop_quit(loop); });
      guint termId = g_unix_signal_add(SIGTERM, QuitOnSignalCb, loop);
      guint intId = g_unix_signal_add(SIGINT, QuitOnSignalCb, loop);
      // The script is queued before standard input is attached, so its commands come ahead of
      // anything typed.
      if (execScript != nullptr) {
        for (const auto &line : brenhost::SplitExecScript(execScript)) {
          console.Enqueue(line);
        }
      }
      if (!noConsole) {
        console.AttachStdin();
      }
      // Blocks until a signal, the console's quit or the chardev callback ends the loop. Only the
      // last of these sets status to 1.
      g_main_loop_run(loop);
      // Both sources carry the loop pointer, so they have to go before the loop is released.
      g_source_remove(termId);
      g_source_remove(intId);
    }
  }
  g_main_loop_unref(loop);
  return status;
}
