// Terminal-service sessions over systemd-logind, and access tokens holding
// the process's identity and a session (see sessions.h for the rules).

#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <glib.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-login.h>

#include <wincompat/sessions.h>

namespace {

using wincompat::ErrorFromErrno;

#ifdef PT_TEST_SEAMS
// for tests only (never in a packaged build): a session list in place of
// logind's, which decides whose identity an installer is started with
constexpr char kSessionsFileVariable[] = "BRENTOOLS_SESSIONS_FILE";
#endif
// ReadWholeFile checks this after adding each chunk, so a file of exactly 1048576 bytes still
// passes.
constexpr size_t kMaxSessionsFile = 1 << 20;
// numbers handed to ids that are not small canonical decimals
constexpr DWORD kFirstAssigned = 0x80000000u;
constexpr DWORD kLastAssigned = 0xFFFFFFFEu; // 0xFFFFFFFF is WTS_CURRENT_SESSION
// ParseUid takes this as its exclusive limit, so a uid read from a session list can't be mistaken
// for "unknown".
constexpr uint32_t kNoUid = UINT32_MAX;

// the test's session list, or null: logind's are the real ones
const char *SessionsFile() {
#ifdef PT_TEST_SEAMS
  return getenv(kSessionsFileVariable);
#else
  return nullptr;
#endif
}

// One logged-on session or login screen, as both sources deliver it. The id and any seat have
// passed ValidName; the fixed-size copies and the plain widening to UTF-16 further down rely on
// that.
struct Session {
  std::string id;   // the logind id
  DWORD number = 0; // the Windows session number
  std::string seat; // empty: none
  WTS_CONNECTSTATE_CLASS state = WTSDown;
  uint32_t uid = kNoUid; // informational
};

// ---- session numbers ----------------------------------------------------

std::mutex gNumberMutex;
// Callers hold gNumberMutex. Entries are never removed, so an id keeps its number for as long as
// the process runs, even after its session ended.
std::map<std::string, DWORD> &AssignedNumbers() {
  static auto *numbers = new std::map<std::string, DWORD>; // process lifetime
  return *numbers;
}
// Guarded by gNumberMutex. Once kLastAssigned is handed out it rests at 0xFFFFFFFF, and
// NumberForId stops there, so it never wraps into the small numbers.
DWORD gNextAssigned = kFirstAssigned;

// a decimal of at most ten digits below limit
bool ParseDecimalBelow(const std::string &text, uint64_t limit, uint64_t *value) {
  // Ten digits are enough for any 32-bit value, and the largest such text, 9999999999, can't
  // overflow the 64-bit sum.
  if (text.empty() || text.size() > 10) {
    return false;
  }
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  if (n >= limit) {
    return false;
  }
  *value = n;
  return true;
}

// "0" or a decimal without a leading zero, below kFirstAssigned
bool CanonicalSmallNumber(const std::string &id, DWORD *number) {
  uint64_t value = 0;
  // The leading zero is refused so that "7" and "07" don't share number 7. "2147483647" is the
  // largest id that stands for itself; "2147483648" gets an assigned number.
  if ((id.size() > 1 && id[0] == '0') || !ParseDecimalBelow(id, kFirstAssigned, &value)) {
    return false;
  }
  *number = static_cast<DWORD>(value);
  return true;
}

// Maps a logind id to a session number that is unique within the process. Small decimals stand for
// themselves and the rest take the next assigned number, so the two ranges can't collide. If "c2"
// is the first such id seen, it becomes 0x80000000, and a following "07" becomes 0x80000001.
// Assigned numbers depend on the order in which ids turn up, so they mean nothing to another
// process.
bool NumberForId(const std::string &id, DWORD *number) {
  if (CanonicalSmallNumber(id, number)) {
    return true;
  }
  std::lock_guard<std::mutex> lock(gNumberMutex);
  auto it = AssignedNumbers().find(id);
  if (it != AssignedNumbers().end()) {
    *number = it->second;
    return true;
  }
  if (gNextAssigned > kLastAssigned) {
    return false; // four billion distinct ids in one process: give up on new ones
  }
  *number = gNextAssigned++;
  AssignedNumbers().emplace(id, *number);
  return true;
}

// ---- the session list -----------------------------------------------------

bool ValidName(const std::string &text) {
  // The strict bound leaves room for the terminating NUL in a buffer of WINCOMPAT_SESSION_TEXT_MAX
  // bytes.
  if (text.empty() || text.size() >= WINCOMPAT_SESSION_TEXT_MAX) {
    return false;
  }
  for (char c : text) {
    // The GLib test ignores the locale, so only ASCII letters and digits pass, and one byte is one
    // character.
    if (!g_ascii_isalnum(c) && c != '_' && c != '-') {
      return false;
    }
  }
  return true;
}

// An unknown state returns false and leaves *out alone. The callers differ on that: a session file
// is refused as a whole, while a logind session is kept as WTSDown.
bool StateFromLogind(const std::string &state, WTS_CONNECTSTATE_CLASS *out) {
  if (state == "active") {
    *out = WTSActive;
  } else if (state == "online") {
    *out = WTSConnected;
  } else if (state == "closing") {
    *out = WTSDisconnected;
  } else if (state == "opening") {
    *out = WTSInit;
  } else {
    return false;
  }
  return true;
}

// On failure the last error is set here, so callers just pass the false on.
bool ReadWholeFile(const char *path, std::string *text) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  text->clear();
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      close(fd);
      SetLastError(ErrorFromErrno(err));
      return false;
    }
    if (n == 0) {
      break;
    }
    text->append(buf, static_cast<size_t>(n));
    if (text->size() > kMaxSessionsFile) {
      close(fd);
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
  }
  close(fd);
  return true;
}

// Splits on runs of blanks, so no field is ever empty and a blank line gives no fields. '\r'
// counts as a blank, so "c1  active\r" from a CRLF file gives "c1" and "active".
std::vector<std::string> Fields(const std::string &line) {
  std::vector<std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) {
      i++;
    }
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
      i++;
    }
    if (i > start) {
      fields.push_back(line.substr(start, i - start));
    }
  }
  return fields;
}

// Accepts 0 to 4294967294; 4294967295 is kNoUid and is refused.
bool ParseUid(const std::string &text, uint32_t *uid) {
  uint64_t value = 0;
  if (!ParseDecimalBelow(text, kNoUid, &value)) {
    return false;
  }
  *uid = static_cast<uint32_t>(value);
  return true;
}

// Reads one session per line: id, state, then optionally a seat and a uid, as in "c1 active seat0
// 1000". One bad line fails the whole list with ERROR_INVALID_DATA and leaves *out untouched. The
// sessions keep the order of the file; they aren't sorted as logind's are.
bool SessionsFromFile(const char *path, std::vector<Session> *out) {
  std::string text;
  if (!ReadWholeFile(path, &text)) {
    return false;
  }
  std::vector<Session> sessions;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // The last line may lack its newline; pos then lands past the end of the text and the loop
    // stops.
    if (end == std::string::npos) {
      end = text.size();
    }
    std::vector<std::string> fields = Fields(text.substr(pos, end - pos));
    pos = end + 1;
    if (fields.empty() || fields[0][0] == '#') {
      continue;
    }
    Session s;
    // The field count is tested first, so fields[1] is read only when it exists.
    bool ok = fields.size() >= 2 && fields.size() <= 4 && ValidName(fields[0]) &&
              StateFromLogind(fields[1], &s.state);
    // "-" means no seat, which lets a line give a uid without one: "c1 active - 1000".
    if (ok && fields.size() >= 3 && fields[2] != "-") {
      ok = ValidName(fields[2]);
      s.seat = fields[2];
    }
    if (ok && fields.size() == 4) {
      ok = ParseUid(fields[3], &s.uid);
    }
    if (ok) {
      s.id = fields[0];
      // A repeated id would give two entries with the same session number, so it fails the list.
      for (const Session &other : sessions) {
        ok = ok && other.id != s.id;
      }
    }
    // ok is tested first, so a faulty line doesn't use up an assigned number.
    if (!ok || !NumberForId(s.id, &s.number)) {
      SetLastError(ERROR_INVALID_DATA);
      return false;
    }
    sessions.push_back(std::move(s));
  }
  *out = std::move(sessions);
  return true;
}

// a string from sd-login, freed here
std::string Take(char *text) {
  // A null text becomes an empty string, which ValidName then refuses.
  std::string out = text != nullptr ? text : "";
  free(text);
  return out;
}

// Builds the list from logind, making the best of what it answers: a session that can't be queried
// or isn't a user's or a login screen is skipped, and only a failed listing fails the call.
bool SessionsFromLogind(std::vector<Session> *out) {
  char **ids = nullptr;
  int n = sd_get_sessions(&ids);
  if (n == -ENOENT) {
    out->clear(); // logind never ran here: nobody is logged on
    return true;
  }
  if (n < 0) {
    SetLastError(ErrorFromErrno(-n));
    return false;
  }
  std::vector<Session> sessions;
  for (int i = 0; i < n; i++) {
    Session s;
    // Taken before any check, so the string is freed even when the session is skipped; the array
    // that held it is freed after the loop.
    s.id = Take(ids[i]);
    char *text = nullptr;
    // a session may end between the listing and these queries: left out
    if (!ValidName(s.id) || sd_session_get_class(s.id.c_str(), &text) < 0) {
      continue;
    }
    std::string sessionClass = Take(text);
    // A prefix test: every class that begins with "user" counts as a user's session.
    bool user = sessionClass.rfind("user", 0) == 0;
    bool greeter = sessionClass == "greeter" || sessionClass == "lock-screen";
    if ((!user && !greeter) || sd_session_get_state(s.id.c_str(), &text) < 0) {
      continue;
    }
    std::string state = Take(text);
    if (!StateFromLogind(state, &s.state)) {
      s.state = WTSDown;
    }
    if (greeter && (s.state == WTSActive || s.state == WTSConnected)) {
      s.state = WTSConnected; // a login screen: nobody is logged on at it
    }
    if (sd_session_get_seat(s.id.c_str(), &text) >= 0) {
      s.seat = Take(text);
      // A seat with an unusable name is dropped but its session stays, listed by its id instead.
      if (!ValidName(s.seat)) {
        s.seat.clear();
      }
    }
    uid_t uid = 0;
    if (sd_session_get_uid(s.id.c_str(), &uid) >= 0) {
      s.uid = uid;
    }
    // Without a number left to assign, the session is left out rather than failing the list.
    if (NumberForId(s.id, &s.number)) {
      sessions.push_back(std::move(s));
    }
  }
  free(ids);
  // sessions on a seat (the desktops) first, then by number
  std::stable_sort(sessions.begin(), sessions.end(), [](const Session &a, const Session &b) {
    // When just one of the two has a seat, that one comes first: number 3 on seat0 precedes number
    // 1 without a seat.
    if (a.seat.empty() != b.seat.empty()) {
      return !a.seat.empty();
    }
    return a.number < b.number;
  });
  *out = std::move(sessions);
  return true;
}

// Each call reads the source afresh, so a session may be gone by the next call. On false the last
// error is set. An empty file name counts as none.
bool ListSessions(std::vector<Session> *out) {
  const char *file = SessionsFile();
  if (file != nullptr && *file != '\0') {
    return SessionsFromFile(file, out);
  }
  return SessionsFromLogind(out);
}

// ---- tokens -------------------------------------------------------------

HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// What a token says about its holder. The defaults describe a process outside any logind session:
// session 0, with no id and no seat.
struct TokenState {
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  TOKEN_TYPE type = TokenPrimary;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous; // impersonation tokens only
  DWORD sessionId = 0;
  std::string logindSession;
  std::string seat;
};

// A token behind a HANDLE. Its access is fixed at construction and read without the lock; the rest
// can change through SetSession, so it is handed out as a copy made under the mutex.
class TokenObject : public wincompat::HandleObject {
public:
  TokenObject(TokenState state, DWORD access)
      : HandleObject(wincompat::HandleKind::Token), state_(std::move(state)), access_(access) {}
  DWORD Access() const { return access_; }
  TokenState State() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  // The three fields change under one lock, so State never pairs the number of one session with
  // the seat of another.
  void SetSession(DWORD number, std::string logindSession, std::string seat) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.sessionId = number;
    state_.logindSession = std::move(logindSession);
    state_.seat = std::move(seat);
  }

private:
  mutable std::mutex mutex_;
  TokenState state_;
  const DWORD access_;
};

// Turns requested rights into token rights and drops bits that tokens don't have. GENERIC_WRITE
// doesn't bring TOKEN_ADJUST_SESSIONID, so a token opened with that alone can't have its session
// set.
DWORD MapTokenAccess(DWORD desired) {
  DWORD access = desired & TOKEN_ALL_ACCESS;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
    access |= TOKEN_ALL_ACCESS;
  }
  if (desired & GENERIC_READ) {
    access |= READ_CONTROL | TOKEN_QUERY;
  }
  if (desired & GENERIC_WRITE) {
    access |= READ_CONTROL | TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT;
  }
  if (desired & GENERIC_EXECUTE) {
    access |= READ_CONTROL;
  }
  return access;
}

// the token with at least the given rights, or nullptr with the error set
TokenObject *TokenWith(HANDLE handle, DWORD needed) {
  auto *token = wincompat::LookupHandleAs<TokenObject>(handle, wincompat::HandleKind::Token);
  if (token == nullptr) {
    return nullptr; // ERROR_INVALID_HANDLE
  }
  // Every needed bit must be granted; having some of them isn't enough.
  if ((token->Access() & needed) != needed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token;
}

// Records the effective ids and the supplementary groups as they are now; a token made from them
// doesn't follow later changes of the process's identity.
bool CurrentIdentity(TokenState *state) {
  state->uid = geteuid();
  state->gid = getegid();
  int n = getgroups(0, nullptr);
  if (n < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  std::vector<gid_t> groups(static_cast<size_t>(n));
  n = getgroups(n, groups.data());
  if (n < 0) {
    SetLastError(ErrorFromErrno(errno));
    return false;
  }
  // Only the n entries the second call filled are kept, in case the list shrank between the two
  // calls.
  state->groups.assign(groups.begin(), groups.begin() + n);
  return true;
}

// the logind session this process belongs to; none under the seam
void CurrentSession(TokenState *state) {
  const char *file = SessionsFile();
  if (file != nullptr && *file != '\0') {
    return;
  }
  char *text = nullptr;
  // 0 means the calling process. A failure here, as for a process outside any session, isn't an
  // error: the token stays in session 0.
  if (sd_pid_get_session(0, &text) < 0) {
    return;
  }
  std::string id = Take(text);
  DWORD number = 0;
  if (!ValidName(id) || !NumberForId(id, &number)) {
    return;
  }
  state->sessionId = number;
  state->logindSession = id;
  if (sd_session_get_seat(id.c_str(), &text) >= 0) {
    std::string seat = Take(text);
    state->seat = ValidName(seat) ? seat : "";
  }
}

void CopyText(const std::string &text, char (&out)[WINCOMPAT_SESSION_TEXT_MAX]) {
  size_t n = std::min(text.size(), sizeof out - 1); // never longer: ValidName
  memcpy(out, text.data(), n);
  out[n] = '\0';
}

} // namespace

extern "C" {

// Returns the sessions in one allocated block whose name pointers point into the block itself, so
// a single WTSFreeMemory releases it all. The out parameters are written only on success.
BOOL WTSEnumerateSessionsW(HANDLE server, DWORD reserved, DWORD version,
                           PWTS_SESSION_INFOW *sessionsOut, DWORD *countOut) {
  if (server != WTS_CURRENT_SERVER_HANDLE) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (reserved != 0 || version != 1 || sessionsOut == nullptr || countOut == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<Session> sessions;
  if (!ListSessions(&sessions)) {
    return FALSE; // error set
  }
  // one block: the array, then the names
  std::vector<std::u16string> names;
  // Room for at least one entry, so an empty list still gives a valid block with a count of 0
  // instead of a zero-sized allocation. Two sessions named "seat0" and "c2" need two entries plus
  // 6 + 3 characters, terminators included.
  size_t bytes = sizeof(WTS_SESSION_INFOW) * std::max<size_t>(sessions.size(), 1);
  for (const Session &s : sessions) {
    // The station name is the seat, or the logind id for a session without one, such as a remote
    // login.
    const std::string &name = s.seat.empty() ? s.id : s.seat;
    names.emplace_back(name.begin(), name.end()); // ASCII only (ValidName)
    bytes += (names.back().size() + 1) * sizeof(WCHAR);
  }
  auto *block = static_cast<unsigned char *>(calloc(1, bytes));
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto *infos = reinterpret_cast<WTS_SESSION_INFOW *>(block);
  // Must use the same entry count as the size computed above, or the names would overlap the array
  // or run past the block.
  auto *text = reinterpret_cast<WCHAR *>(block + sizeof(WTS_SESSION_INFOW) *
                                                     std::max<size_t>(sessions.size(), 1));
  for (size_t i = 0; i < sessions.size(); i++) {
    infos[i].SessionId = sessions[i].number;
    infos[i].State = sessions[i].state;
    infos[i].pWinStationName = text;
    memcpy(text, names[i].data(), names[i].size() * sizeof(WCHAR));
    text[names[i].size()] = 0;
    text += names[i].size() + 1;
  }
  *sessionsOut = infos;
  *countOut = static_cast<DWORD>(sessions.size());
  return TRUE;
}

// Pairs with the calloc in WTSEnumerateSessionsW; null is allowed, as free ignores it.
void WTSFreeMemory(PVOID memory) { free(memory); }

// A constant pseudo handle: nothing is registered for it, and OpenProcessToken accepts no other
// process.
HANDLE GetCurrentProcess(void) { return kCurrentProcess; }

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE tokenOut) {
  if (process != kCurrentProcess) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (tokenOut == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenState state;
  if (!CurrentIdentity(&state)) {
    return FALSE;
  }
  CurrentSession(&state);
  *tokenOut =
      wincompat::RegisterHandle(new TokenObject(std::move(state), MapTokenAccess(desiredAccess)));
  return TRUE;
}

// Makes an independent token from a copy of the source's state, session included; setting the
// session of one later doesn't affect the other.
BOOL DuplicateTokenEx(HANDLE existing, DWORD desiredAccess, LPSECURITY_ATTRIBUTES,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken) {
  if (newToken == nullptr || (type != TokenPrimary && type != TokenImpersonation) ||
      level < SecurityAnonymous || level > SecurityDelegation) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenObject *source = TokenWith(existing, TOKEN_DUPLICATE);
  if (source == nullptr) {
    return FALSE;
  }
  TokenState state = source->State();
  // An impersonation token can't be raised. From one at SecurityIdentification, asking for
  // SecurityImpersonation fails, and so does asking for a primary token; from one at
  // SecurityImpersonation both work. The level argument is compared even when a primary token is
  // wanted. A primary source has no such limit.
  if (state.type == TokenImpersonation &&
      (level > state.level || (type == TokenPrimary && state.level < SecurityImpersonation))) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  state.type = type;
  state.level = type == TokenImpersonation ? level : SecurityAnonymous;
  // An access of 0 asks for the same rights as the source.
  DWORD access = desiredAccess == 0 ? source->Access() : MapTokenAccess(desiredAccess);
  *newToken = wincompat::RegisterHandle(new TokenObject(std::move(state), access));
  return TRUE;
}

// Moves a token to another session, the only property that can be set. The number must belong to a
// session listed right now, or be 0; the token then keeps that session's id and seat even after
// the session ends.
BOOL SetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD length) {
  if (infoClass != TokenSessionId) {
    SetLastError(ERROR_INVALID_PARAMETER); // unknown, or query only
    return FALSE;
  }
  if (length != sizeof(DWORD)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenObject *token = TokenWith(handle, TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID);
  if (token == nullptr) {
    return FALSE;
  }
  DWORD number = 0;
  // Copied bytewise, since the caller's buffer need not be aligned for a DWORD.
  memcpy(&number, info, sizeof number);
  std::vector<Session> sessions;
  if (!ListSessions(&sessions)) {
    return FALSE; // error set
  }
  for (const Session &s : sessions) {
    if (s.number == number) {
      token->SetSession(number, s.id, s.seat);
      return TRUE;
    }
  }
  // Reached only when no listed session has number 0; one that does is taken by the loop above.
  if (number == 0) {
    token->SetSession(0, "", ""); // the services session: none
    return TRUE;
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL GetTokenInformation(HANDLE handle, TOKEN_INFORMATION_CLASS infoClass, LPVOID info,
                         DWORD length, DWORD *returnLength) {
  // Checked before the handle, so an unsupported class gives ERROR_INVALID_PARAMETER even on a bad
  // handle.
  if ((infoClass != TokenSessionId && infoClass != TokenType &&
       infoClass != TokenImpersonationLevel) ||
      returnLength == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenObject *token = TokenWith(handle, TOKEN_QUERY);
  if (token == nullptr) {
    return FALSE;
  }
  TokenState state = token->State();
  DWORD value = 0;
  switch (infoClass) {
  case TokenSessionId:
    value = state.sessionId;
    break;
  case TokenType:
    value = static_cast<DWORD>(state.type);
    break;
  case TokenImpersonationLevel:
    // A primary token has no impersonation level to report.
    if (state.type != TokenImpersonation) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    value = static_cast<DWORD>(state.level);
    break;
  }
  *returnLength = sizeof value;
  // The needed size is already stored, so a caller can ask for it with a null buffer. A longer
  // buffer is fine; only the DWORD is written.
  if (length < sizeof value || info == nullptr) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(info, &value, sizeof value);
  return TRUE;
}

// Gives the token's Unix identity and logind session in one struct, filled from a single copy of
// the state so that its fields belong together. *identity is untouched on failure.
BOOL WinCompat_GetTokenIdentity(HANDLE handle, WINCOMPAT_TOKEN_IDENTITY *identity) {
  if (identity == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenObject *token = TokenWith(handle, TOKEN_QUERY);
  if (token == nullptr) {
    return FALSE;
  }
  TokenState state = token->State();
  *identity = WINCOMPAT_TOKEN_IDENTITY{};
  identity->uid = state.uid;
  identity->gid = state.gid;
  identity->type = state.type;
  identity->access = token->Access();
  identity->sessionId = state.sessionId;
  CopyText(state.logindSession, identity->logindSession);
  CopyText(state.seat, identity->seat);
  return TRUE;
}

// Works in two calls: with a null buffer and capacity 0 it fails with ERROR_INSUFFICIENT_BUFFER
// but stores the count to allocate. A token without groups succeeds at once with a count of 0.
BOOL WinCompat_GetTokenGroups(HANDLE handle, uint32_t *groups, DWORD capacity, DWORD *count) {
  if (count == nullptr || (groups == nullptr && capacity != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TokenObject *token = TokenWith(handle, TOKEN_QUERY);
  if (token == nullptr) {
    return FALSE;
  }
  TokenState state = token->State();
  *count = static_cast<DWORD>(state.groups.size());
  if (capacity < state.groups.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(state.groups.begin(), state.groups.end(), groups);
  return TRUE;
}

BOOL WinCompat_GetSystemdUnit(char *unit, size_t size) {
  if (unit == nullptr && size != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Covers both a system not booted with systemd (0) and a failed check (negative).
  if (sd_booted() <= 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  char *text = nullptr;
  if (sd_pid_get_unit(0, &text) < 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  std::string name = Take(text);
  if (unit == nullptr) {
    return TRUE; // asked only whether there is a unit
  }
  // The terminator needs a byte too: "a.service" has 9 characters and needs a size of at least 10.
  if (name.size() >= size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memcpy(unit, name.c_str(), name.size() + 1);
  return TRUE;
}

} // extern "C"
