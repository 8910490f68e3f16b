// Machine-wide named events shared with other processes: the reboot-pending
// event that another process creates (opened with retries, then watched) and
// the new-version event that the plug-in creates and drives.
#include "ptUpgradeInt.h"

#include <cstring>

// The first attempt runs at once and later ones follow 2000 ms apart, so five attempts mean four
// waits: an event that never appears is given up about 8 seconds after init.
#define PT_NOTIFY_RETRY_DELAY_MS 2000 /* milliseconds between open attempts */
#define PT_NOTIFY_OPEN_ATTEMPTS 5     /* in all, the first one included */

namespace {

const WCHAR kGlobalNamespace[] = WSTR("Global");
const WCHAR kUnnamed[] = WSTR("unamed");

// A wide string as UTF-8 for "%s"; "(null)" for no string.
class Utf8 {
public:
  // The -1 makes GLib read up to the terminating NUL. The conversion returns null for malformed
  // UTF-16, so isNull_ is kept apart from text_ to tell "no string given" from "could not be
  // converted".
  explicit Utf8(const WCHAR *wide)
      : text_(wide != nullptr ? g_utf16_to_utf8(reinterpret_cast<const gunichar2 *>(wide), -1,
                                                nullptr, nullptr, nullptr)
                              : nullptr),
        isNull_(wide == nullptr) {}
  ~Utf8() { g_free(text_); }
  // text_ is owned, so a copy would free the same buffer twice.
  Utf8(const Utf8 &) = delete;
  Utf8 &operator=(const Utf8 &) = delete;
  const char *c_str() const { return text_ != nullptr ? text_ : isNull_ ? "(null)" : ""; }

private:
  gchar *text_;
  bool isNull_;
};

// Appends src to dest[*len] within capacity characters (NUL included);
// false when it had to be cut.
bool AppendWide(WCHAR *dest, size_t capacity, size_t *len, const WCHAR *src) {
  for (; *src != 0; src++) {
    // One place is held back for the NUL. With a capacity of 260, the character at index 258 is
    // the last one stored; at *len 259 the test 259 + 1 >= 260 stops the copy and the NUL goes to
    // index 259.
    if (*len + 1 >= capacity) {
      dest[*len] = 0;
      return false;
    }
    dest[(*len)++] = *src;
  }
  dest[*len] = 0;
  return true;
}

// The wide format "%s\\%s" of "Global" and the given name, bounded like a
// 520-byte StringCbPrintfW: at most 259 characters and the NUL.  A longer
// name is cut and reported.
bool PTCreateNotifyName(NotifyEvent *record, const WCHAR *given) {
  static const WCHAR separator[] = WSTR("\\");
  size_t len = 0;
  bool fits = AppendWide(record->name, NOTIFY_NAME_CHARS, &len, kGlobalNamespace) &&
              AppendWide(record->name, NOTIFY_NAME_CHARS, &len, separator) &&
              AppendWide(record->name, NOTIFY_NAME_CHARS, &len, given);
  if (!fits) {
    Utf8 name(given);
    PTWarning("%s: Error: StringCbPrintf failed (%s)\n", "PTCreateNotifyName", name.c_str());
  }
  return fits;
}

GMainContext *PTNotifyContext(const NotifyEvent *record) {
  if (record->appCtx == nullptr || record->appCtx->mainLoop == nullptr) {
    return nullptr; // the default context
  }
  return g_main_loop_get_context(record->appCtx->mainLoop);
}

// Destroying detaches the source from its context so that it cannot fire again; the unref then
// gives up the reference kept since creation. Both are needed, and clearing the pointer makes a
// second call do nothing. It may be called from the source's own callback, because GLib holds a
// reference while dispatching.
void PTNotifyDropSource(GSource **source) {
  if (*source != nullptr) {
    g_source_destroy(*source);
    g_source_unref(*source);
    *source = nullptr;
  }
}

// The zeroed record starts with an empty name and no sources, which the later clean-up relies on.
// The slot is overwritten without looking at it, so it must not still own a record.
NotifyEvent *PTNotifyNewRecord(NotifyEvent **slot) {
  NotifyEvent *record = g_new0(NotifyEvent, 1);
  *slot = record;
  return record;
}

} // namespace

// The first open is tried before this returns. If it fails, the record stays in the slot with no
// handle and a pending timer, and PTNotify_IsSet answers FALSE for it meanwhile.
void PTInitNotify(HostAppContext *ctx, const WCHAR *name, NotifyEvent **slot) {
  if (slot == nullptr) {
    return;
  }
  NotifyEvent *record = PTNotifyNewRecord(slot);
  {
    Utf8 given(name);
    PTDebug("%s: init: %s\n", __func__, given.c_str());
  }
  // The context, the attempt count and the handle must be in place before PTNotifyOpenWithRetry
  // runs, since it reads all three.
  record->appCtx = ctx;
  record->retriesLeft = PT_NOTIFY_OPEN_ATTEMPTS;
  record->isSet = FALSE;
  record->handle = INVALID_HANDLE_VALUE;
  if (name != nullptr) {
    PTCreateNotifyName(record, name); // a cut name is still tried
  }
  PTNotifyOpenWithRetry(record);
  if (record->handle == INVALID_HANDLE_VALUE) {
    Utf8 full(record->name);
    PTInfo("%s: Pending open %s event\n", __func__, full.c_str());
  }
}

gboolean PTNotifyOpenWithRetry(gpointer data) {
  NotifyEvent *record = static_cast<NotifyEvent *>(data);
  Utf8 full(record->name);
  PTDebug("%s: Retry open:  %s\n", __func__, full.c_str());
  PTNotifyDropSource(&record->retryTimer);
  if (record->handle != INVALID_HANDLE_VALUE) {
    return FALSE; // open already; a second handle and watch would leak
  }

  HANDLE handle = OpenEventW(SYNCHRONIZE, FALSE, record->name);
  if (handle != nullptr) {
    record->handle = handle;
    PTInfo("%s: Opened %s event for source and callback\n", __func__, full.c_str());
    record->watchSource = BrenTools_NewHandleSource(handle);
    if (record->watchSource != nullptr) {
      g_source_set_callback(record->watchSource, PTWaitForNotifyComplete, record, nullptr);
      g_source_attach(record->watchSource, PTNotifyContext(record));
    }
    return FALSE;
  }
  PTDebug("%s: Error: Opening %s = " PT_DWORD_U "\n", "PTOpenNotify", full.c_str(), GetLastError());
  record->handle = INVALID_HANDLE_VALUE;

  record->retriesLeft--;
  if (record->retriesLeft <= 0) {
    PTWarning("%s: Failed to open %s event\n", __func__, full.c_str());
    // what the warning means for the reader of the log, said once
    if (strcmp(full.c_str(), "Global\\BrenToolsNeedReboot") == 0) {
      PTInfo("%s: no other program has created the %s event: no reboot is pending, so "
             "upgrades are not held back by one\n",
             __func__, full.c_str());
    } else {
      PTInfo("%s: no other program has created the %s event: it counts as not set\n", __func__,
             full.c_str());
    }
    return FALSE;
  }
  record->retryTimer = g_timeout_source_new(PT_NOTIFY_RETRY_DELAY_MS);
  g_source_set_callback(record->retryTimer, PTNotifyOpenWithRetry, record, nullptr);
  g_source_attach(record->retryTimer, PTNotifyContext(record));
  return FALSE;
}

// Returning FALSE takes the watch off the main loop after one dispatch, so an event that stays
// signalled does not fire it over and over. The record keeps its own reference to the source until
// shutdown.
gboolean PTWaitForNotifyComplete(gpointer data) {
  NotifyEvent *record = static_cast<NotifyEvent *>(data);
  if (PTNotify_IsSet(record)) {
    return FALSE;
  }
  // once seen signalled it counts as set until unload, even if reset later
  record->isSet = TRUE;
  Utf8 full(record->name);
  PTDebug("%s: signaled %s state changed\n", __func__, full.c_str());
  return FALSE;
}

DWORD PTUpgradeCreateNotifySA(PSID *everyoneSid, PSID *adminSid, PACL *acl,
                              PSECURITY_DESCRIPTOR *sd, EXPLICIT_ACCESS_W *entries,
                              ULONG count, SECURITY_ATTRIBUTES *sa) {
  SID_IDENTIFIER_AUTHORITY worldAuthority = SECURITY_WORLD_SID_AUTHORITY;
  SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
  DWORD err = ERROR_SUCCESS;

  *everyoneSid = nullptr;
  *adminSid = nullptr;
  *acl = nullptr;
  *sd = nullptr;
  memset(entries, 0, count * sizeof(EXPLICIT_ACCESS_W));
  memset(sa, 0, sizeof(*sa));

  if (!AllocateAndInitializeSid(&worldAuthority, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0,
                                everyoneSid)) {
    err = GetLastError();
    PTWarning("%s: Error: AllocateAndInitializeSid " PT_DWORD_U "\n", __func__, err);
    goto fail;
  }
  // anyone may wait on the event
  entries[0].grfAccessPermissions = SYNCHRONIZE;
  entries[0].grfAccessMode = SET_ACCESS;
  entries[0].grfInheritance = NO_INHERITANCE;
  entries[0].Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entries[0].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  entries[0].Trustee.ptstrName = static_cast<LPWSTR>(*everyoneSid);

  if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, adminSid)) {
    err = GetLastError();
    PTWarning("%s: Error: AllocateAndInitializeSid " PT_DWORD_U "\n", __func__, err);
    goto fail;
  }
  // only administrators may set or reset it
  if (count == 2) {
    entries[1].grfAccessPermissions = EVENT_ALL_ACCESS;
    entries[1].grfAccessMode = SET_ACCESS;
    entries[1].grfInheritance = NO_INHERITANCE;
    entries[1].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entries[1].Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    entries[1].Trustee.ptstrName = static_cast<LPWSTR>(*adminSid);
  }

  err = SetEntriesInAclW(count, entries, nullptr, acl);
  if (err != ERROR_SUCCESS) {
    PTWarning("%s: Error: SetEntriesInAcl Error " PT_DWORD_U "\n", __func__, err);
    goto fail;
  }
  *sd = LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (*sd == nullptr) {
    err = GetLastError();
    PTWarning("%s: Error: LocalAlloc Error " PT_DWORD_U "\n", __func__, err);
    goto fail;
  }
  if (!InitializeSecurityDescriptor(*sd, SECURITY_DESCRIPTOR_REVISION)) {
    err = GetLastError();
    PTWarning("%s: Error: InitializeSecurityDescriptor Error " PT_DWORD_U "\n", __func__, err);
    goto fail;
  }
  if (!SetSecurityDescriptorDacl(*sd, TRUE, *acl, FALSE)) {
    err = GetLastError();
    PTWarning("%s: Error: SetSecurityDescriptorDacl Error " PT_DWORD_U "\n", __func__, err);
    goto fail;
  }
  sa->nLength = sizeof(SECURITY_ATTRIBUTES);
  sa->lpSecurityDescriptor = *sd;
  sa->bInheritHandle = FALSE;
  return ERROR_SUCCESS;

fail:
  if (*everyoneSid != nullptr) {
    FreeSid(*everyoneSid);
    *everyoneSid = nullptr;
  }
  if (*adminSid != nullptr) {
    FreeSid(*adminSid);
    *adminSid = nullptr;
  }
  if (*acl != nullptr) {
    LocalFree(*acl);
    *acl = nullptr;
  }
  if (*sd != nullptr) {
    LocalFree(*sd);
    *sd = nullptr;
  }
  sa->nLength = 0;
  sa->lpSecurityDescriptor = nullptr;
  memset(entries, 0, count * sizeof(EXPLICIT_ACCESS_W));
  return err;
}

void PTInitCreateNotify(const WCHAR *name, NotifyEvent **slot) {
  if (slot == nullptr) {
    return;
  }
  NotifyEvent *record = PTNotifyNewRecord(slot);
  Utf8 given(name);
  PTDebug("%s: init: %s\n", __func__, given.c_str());
  record->appCtx = nullptr;
  record->retriesLeft = 0;
  record->isSet = FALSE;
  record->handle = INVALID_HANDLE_VALUE;

  DWORD err = ERROR_SUCCESS;
  PSID everyoneSid = nullptr;
  PSID adminSid = nullptr;
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  EXPLICIT_ACCESS_W entries[2];
  SECURITY_ATTRIBUTES sa;
  bool haveSa = false;
  if (name != nullptr) {
    PTCreateNotifyName(record, name); // a cut name is still created
    err = PTUpgradeCreateNotifySA(&everyoneSid, &adminSid, &acl, &sd, entries, 2, &sa);
    haveSa = err == ERROR_SUCCESS;
  }
  if (err == ERROR_SUCCESS) {
    HANDLE handle = CreateEventW(haveSa ? &sa : nullptr, TRUE, FALSE,
                                 name != nullptr ? record->name : nullptr);
    if (handle == nullptr) {
      err = GetLastError();
      Utf8 full(record->name);
      PTWarning("%s: Error: Creating %s = " PT_DWORD_U "\n", "PTCreateNotify", full.c_str(), err);
      handle = INVALID_HANDLE_VALUE;
    }
    // the event keeps what it needs of the descriptor
    if (haveSa) {
      FreeSid(everyoneSid);
      FreeSid(adminSid);
      LocalFree(acl);
      LocalFree(sd);
    }
    record->handle = handle;
    if (err == ERROR_SUCCESS) {
      return;
    }
  }
  PTInfo("%s: Failed creating event " PT_DWORD_U "\n", __func__, err);
  PTWarning("%s: Failed open %s event " PT_DWORD_U "\n", "PTNotify_Create", given.c_str(), err);
  PTShutdownNotify(slot);
}

// Answers from the cached flag and does not query the handle. For an opened event that flag turns
// TRUE only once the watch has fired.
gboolean PTNotify_IsSet(NotifyEvent *event) {
  if (event == nullptr) {
    return FALSE;
  }
  Utf8 full(event->name);
  PTDebug("%s: %s state %d\n", __func__, full.c_str(), event->isSet);
  return event->isSet ? TRUE : FALSE;
}

gboolean PTNotify_Set(NotifyEvent *event, gboolean state) {
  if (event == nullptr) {
    return FALSE;
  }
  gboolean asked = state ? TRUE : FALSE;
  gboolean changed = FALSE;
  if (asked != PTNotify_IsSet(event)) {
    // PTNotifySetState
    BOOL ok = PTNotify_IsSet(event) ? ResetEvent(event->handle) : SetEvent(event->handle);
    if (!ok) {
      PTWarning("%s: Error: Set notify = " PT_DWORD_U "\n", "PTNotifySetState", GetLastError());
    } else {
      event->isSet = static_cast<uint8_t>(asked);
      changed = TRUE;
    }
  }
  Utf8 full(event->name[0] != 0 ? event->name : kUnnamed);
  PTDebug("%s: %s set state %d exit %d\n", __func__, full.c_str(), asked, changed);
  return changed;
}

// The sources go first: the watch waits on the handle closed next, and both callbacks use the
// record freed last. The slot ends up null, so a repeated shutdown returns at once.
void PTShutdownNotify(NotifyEvent **slot) {
  if (slot == nullptr || *slot == nullptr) {
    return;
  }
  NotifyEvent *record = *slot;
  {
    Utf8 full(record->name);
    PTDebug("%s: shutdown: %s\n", __func__, full.c_str());
  }
  PTNotifyDropSource(&record->retryTimer);
  PTNotifyDropSource(&record->watchSource);
  if (record->handle != INVALID_HANDLE_VALUE && record->handle != nullptr) {
    CloseHandle(record->handle);
    record->handle = INVALID_HANDLE_VALUE;
  }
  g_free(record);
  *slot = nullptr;
}
