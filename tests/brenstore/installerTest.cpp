// The sample installer, run as a child: its version note as readelf shows it,
// and the record it appends, read back with python3's json.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "brenstoreTestUtil.h"
#include "tempRoots.h"

namespace {

using namespace brenstoretest;

// The macro has to be defined when this is compiled. RecordsWhoWhereAndWhen compares the path with
// the one in the record, so it must be spelled the way the installer records it.
const std::string kInstaller = PT_INSTALLER_PATH;

// Shared by all installer tests. They expect no log at LogPath() before their first run of the
// installer, because they compare the whole log and some check that it does not exist.
class InstallerTest : public ::testing::Test {
protected:
  std::string LogFolder() const { return roots_.State() + "/installer"; }
  std::string LogPath() const { return LogFolder() + "/installs.log"; }

  // the records so far, each as python3 prints the chosen fields of it
  std::string Fields(const std::string &expression) {
    // The expression is pasted into print(), so commas in it separate print arguments, which come
    // out joined by blanks: "r['args'], r['xdg_seat']" gives "['first'] seat1". A JSON null prints
    // as None. A log that is missing or not valid JSON makes python3 fail, and with it the test.
    return Python("import json, sys\n"
                  "for line in open(sys.argv[1], 'rb').read().decode('utf-8').splitlines():\n"
                  "    r = json.loads(line)\n"
                  "    print(" +
                      expression + ")\n",
                  {LogPath()});
  }

  testsupport::TempRoots roots_; // sets BRENTOOLS_STATE_ROOT for the child
};

TEST_F(InstallerTest, PackageNoteCarriesTheVersion) {
  RunResult r = RunProgram({"/usr/bin/readelf", "--notes", kInstaller});
  ASSERT_EQ(r.status, 0) << r.err;
  // Looking for the note's name first tells a missing note from one with other contents. The JSON
  // is then compared as text, so the order of its fields and its spacing count. The version also
  // stands in RecordsWhoWhereAndWhen, and the two must change together.
  EXPECT_NE(r.out.find("FDO_PACKAGING_METADATA"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Packaging Metadata: {\"type\":\"deb\",\"os\":\"debian\","
                       "\"name\":\"brentools-installer\",\"version\":\"12.4.7\"}"),
            std::string::npos)
      << r.out;
}

// Arguments as the guest's command line gives them, and odd ones: each is
// recorded exactly; a byte that is not UTF-8 comes back as the character of
// that value (as the host's transcript writes it).
struct ArgsCase {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> recorded; // what json.loads gives, as UTF-8
};

// gtest finds this by argument-dependent lookup and shows the case's name in place of its raw
// contents.
void PrintTo(const ArgsCase &c, std::ostream *os) { *os << c.name; }

class InstallerArgsTest : public InstallerTest, public ::testing::WithParamInterface<ArgsCase> {};

// Compares arguments as hex, one per line, so that newlines and control characters inside them
// cannot blur the comparison: "a b" becomes 612062, an empty argument an empty line, and no
// arguments an empty string.
TEST_P(InstallerArgsTest, RecordsEachArgumentExactly) {
  const ArgsCase &c = GetParam();
  std::vector<std::string> argv = {kInstaller};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = RunProgram(argv);
  ASSERT_EQ(r.status, 0) << r.err;
  std::string expected;
  for (const std::string &a : c.recorded) {
    // The bytes must be unsigned: where char is signed, 0xc3 would widen to ffffffc3, and the
    // three-byte buffer would cut that to "ff".
    for (unsigned char ch : a) {
      char hex[3];
      snprintf(hex, sizeof hex, "%02x", ch);
      expected += hex;
    }
    expected += "\n";
  }
  // The assertion in the script wants exactly one newline, at the end, so a newline inside an
  // argument has to be escaped in the record.
  EXPECT_EQ(Python("import json, sys\n"
                   "line = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
                   "assert line.endswith('\\n') and line.count('\\n') == 1, repr(line)\n"
                   "for a in json.loads(line)['args']:\n"
                   "    print(a.encode('utf-8').hex())\n",
                   {LogPath()}),
            expected);
}

// In NotUtf8 each stray byte becomes one character, which takes two bytes in UTF-8: ff turns into
// U+00FF, written c3 bf, and c0 af turns into c3 80 c2 af. The "a" before a cut sequence stays as
// it is. OwnOptionsToo shows that options the installer acts on are recorded as well, and that a
// sleep of 0 is accepted. The names become part of the test names, so they must be unique and free
// of blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerArgsTest,
    ::testing::Values(
        ArgsCase{"DefaultSwitches", {"/s", "/v\"/qn REBOOT=R\""}, {"/s", "/v\"/qn REBOOT=R\""}},
        ArgsCase{"None", {}, {}}, ArgsCase{"BlanksAndEmpty", {"a b", "", " "}, {"a b", "", " "}},
        ArgsCase{"QuotesAndBackslashes", {"\"", "'", "\\", "\\\""}, {"\"", "'", "\\", "\\\""}},
        ArgsCase{"ControlCharacters",
                 {"tab\there", "new\nline", "\x01\x7f"},
                 {"tab\there", "new\nline", "\x01\x7f"}},
        ArgsCase{"Utf8",
                 {"gr\xc3\xbc\xc3\x9f", "\xe2\x82\xac", "\xf0\x9f\x98\x80"},
                 {"gr\xc3\xbc\xc3\x9f", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}},
        // a lone byte, a cut sequence, an overlong form and a surrogate
        ArgsCase{"NotUtf8",
                 {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80"},
                 {"\xc3\xbf", "a\xc3\x83", "\xc3\x80\xc2\xaf", "\xc3\xad\xc2\xa0\xc2\x80"}},
        ArgsCase{"OwnOptionsToo", {"--sleep-ms", "0", "/s"}, {"--sleep-ms", "0", "/s"}}),
    [](const ::testing::TestParamInfo<ArgsCase> &info) { return info.param.name; });

// the precise clock the installer reads: time() may lag it by a tick, so a
// record made just after a second began could seem to come after "after"
static time_t RealNow() {
  struct timespec now = {};
  clock_gettime(CLOCK_REALTIME, &now);
  return now.tv_sec;
}

TEST_F(InstallerTest, RecordsWhoWhereAndWhen) {
  const time_t before = RealNow();
  RunOptions options;
  options.env["XDG_SESSION_ID"] = "c7";
  options.env["XDG_SEAT"] = std::nullopt;
  RunResult r = RunProgram({kInstaller, "/s"}, options);
  const time_t after = RealNow();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Fields("r['installer'], r['version'], r['path'], r['pid'], r['uid'], r['gid'], "
                   "r['sid'], r['xdg_session_id'], r['xdg_seat'], r['exit']"),
            "brentools-installer 12.4.7 " + kInstaller + " " + std::to_string(r.pid) + " " +
                std::to_string(getuid()) + " " + std::to_string(getgid()) + " " +
                std::to_string(getsid(0)) + " c7 None 0\n");
  // the time, to the millisecond, in UTC
  std::string stamp = Fields("r['time']");
  struct tm utc = {};
  int millis = -1;
  ASSERT_EQ(sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%3dZ", &utc.tm_year, &utc.tm_mon, &utc.tm_mday,
                   &utc.tm_hour, &utc.tm_min, &utc.tm_sec, &millis),
            7)
      << stamp;
  utc.tm_year -= 1900;
  utc.tm_mon -= 1;
  const time_t when = timegm(&utc);
  EXPECT_GE(when, before);
  EXPECT_LE(when, after);
  EXPECT_GE(millis, 0);
  EXPECT_LE(millis, 999);
  EXPECT_NE(r.out.find(LogPath()), std::string::npos) << r.out;
}

TEST_F(InstallerTest, LogIsPrivateAndEachRunAppendsOneLine) {
  RunOptions options;
  options.env["XDG_SEAT"] = "seat1";
  ASSERT_EQ(RunProgram({kInstaller, "first"}, options).status, 0);
  ASSERT_EQ(RunProgram({kInstaller, "second"}, options).status, 0);
  EXPECT_EQ(Mode(LogFolder()), 0700u);
  EXPECT_EQ(Mode(LogPath()), 0600u);
  // Both records in the order of the runs show that the second run appended to the log and did not
  // replace it.
  EXPECT_EQ(Fields("r['args'], r['xdg_seat']"), "['first'] seat1\n['second'] seat1\n");
}

TEST_F(InstallerTest, FailExitsNonZeroAndIsRecorded) {
  // A requested failure is still recorded, and the record's exit field agrees with the status the
  // process returns.
  RunResult r = RunProgram({kInstaller, "/s", "--fail"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Fields("r['args'], r['exit']"), "['/s', '--fail'] 1\n");
}

TEST_F(InstallerTest, SleepWaitsBeforeRecording) {
  // The steady clock cannot be set back during the run, which a wall clock could be.
  const auto start = std::chrono::steady_clock::now();
  RunResult r = RunProgram({kInstaller, "--sleep-ms", "120"});
  ASSERT_EQ(r.status, 0) << r.err;
  // a lower bound only: a loaded machine may take longer, never shorter
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
  EXPECT_EQ(Fields("r['args']"), "['--sleep-ms', '120']\n");
}

TEST_F(InstallerTest, BadSleepIsRefusedWithoutARecord) {
  // A missing value, a word, a negative number and one above the accepted range. The first list
  // spells out its type because the loop cannot deduce one from bare braces; the others follow it.
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--sleep-ms"},
                                               {"--sleep-ms", "x"},
                                               {"--sleep-ms", "-1"},
                                               {"--sleep-ms", "10001"}}) {
    std::vector<std::string> argv = {kInstaller};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("--sleep-ms wants milliseconds"), std::string::npos) << r.err;
  }
  // One check after the loop covers all four runs, as any of them would have left the log behind.
  EXPECT_FALSE(Exists(LogPath()));
}

TEST_F(InstallerTest, UnwritableStateRootExitsThreeWithTheCause) {
  // A regular file as the state root makes creating a folder below it fail for every user, root
  // included, which permission bits would not do.
  const std::string notAFolder = roots_.Top() + "/state-file";
  WriteFile(notAFolder, "x");
  RunOptions options;
  options.env["BRENTOOLS_STATE_ROOT"] = notAFolder;
  RunResult r = RunProgram({kInstaller}, options);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("cannot make " + notAFolder + "/installer"), std::string::npos) << r.err;
}

// --restart-service runs systemctl (a stand-in here, which writes down its
// arguments) after the record is written; the installer's exit status says
// whether the restart went through.
struct RestartCase {
  const char *name;
  std::vector<std::string> args;
  const char *systemctlExit; // nullptr: no systemctl where the installer looks
  int status;
  const char *printed;
};

void PrintTo(const RestartCase &c, std::ostream *os) { *os << c.name; }

class InstallerRestartTest : public InstallerTest,
                             public ::testing::WithParamInterface<RestartCase> {};

TEST_P(InstallerRestartTest, RestartsTheUnitAfterRecording) {
  const RestartCase &c = GetParam();
  const std::string systemctl = roots_.Top() + "/systemctl";
  const std::string called = roots_.Top() + "/systemctl-called";
  if (c.systemctlExit != nullptr) {
    // the record must already be there when systemctl runs
    WriteFile(systemctl,
              "#!/bin/sh\n"
              "test -s \"$LOG\" || exit 99\n"
              "printf '%s\\n' \"$@\" >\"$CALLED\"\n"
              "exit " +
                  std::string(c.systemctlExit) + "\n",
              0755);
  }
  RunOptions options;
  options.env["BRENTOOLS_TEST_SYSTEMCTL"] = systemctl;
  options.env["LOG"] = LogPath();
  options.env["CALLED"] = called;
  std::vector<std::string> argv = {kInstaller};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  RunResult r = RunProgram(argv, options);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  EXPECT_NE(r.out.find(c.printed), std::string::npos) << r.out;
  // The cases with a third argument are those that add --fail, so the size of args decides what
  // the record must hold.
  EXPECT_EQ(Fields("r['args']"), "['--restart-service', 'brensvc.service'" +
                                     std::string(c.args.size() > 2 ? ", '--fail'" : "") + "]\n");
  if (c.systemctlExit != nullptr) {
    // The script writes one argument per line. The "--" ends the options, so a unit name starting
    // with a dash would not be taken for one.
    EXPECT_EQ(ReadFile(called), "restart\n--\nbrensvc.service\n");
  } else {
    EXPECT_NE(r.err.find("cannot run " + systemctl), std::string::npos) << r.err;
  }
}

// The status of systemctl and that of the installer differ on purpose: exit 5 and the 127 for a
// program that could not be run both become 4. In FailAndRestart systemctl still runs and
// succeeds, yet the installer returns 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallerRestartTest,
    ::testing::Values(
        RestartCase{"Restarted",
                    {"--restart-service", "brensvc.service"},
                    "0",
                    0,
                    "systemctl restart brensvc.service: exit 0"},
        RestartCase{"RestartFailed",
                    {"--restart-service", "brensvc.service"},
                    "5",
                    4,
                    "systemctl restart brensvc.service: exit 5"},
        RestartCase{"NoSystemctl",
                    {"--restart-service", "brensvc.service"},
                    nullptr,
                    4,
                    "systemctl restart brensvc.service: exit 127"},
        // asked to fail, and restarted: the failure stays the exit status
        RestartCase{"FailAndRestart",
                    {"--restart-service", "brensvc.service", "--fail"},
                    "0",
                    1,
                    "exit 0"}),
    [](const ::testing::TestParamInfo<RestartCase> &info) { return info.param.name; });

// A unit name that is absent, empty or really another option is refused with status 2 before
// anything is recorded, so "--fail" is not taken for a unit.
TEST_F(InstallerTest, RestartWithoutAUnitIsRefusedWithoutARecord) {
  for (const std::vector<std::string> &args : {std::vector<std::string>{"--restart-service"},
                                               {"--restart-service", ""},
                                               {"--restart-service", "--fail"}}) {
    std::vector<std::string> argv = {kInstaller};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = RunProgram(argv);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_NE(r.err.find("--restart-service wants a unit name"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(Exists(LogPath()));
}

} // namespace
