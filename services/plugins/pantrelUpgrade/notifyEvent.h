/* Machine-wide named notification events: one the plug-in watches (opened,
 * retried on the main loop until it exists) and one it creates and drives. */
#pragma once

#include <brentools/plugin.h>
#include <wincompat/events.h>

#define NOTIFY_NAME_CHARS 260 /* the full name's capacity, NUL included */

typedef struct _NotifyEvent {
  uint8_t isSet;                    /* cached state as this plug-in knows it */
  WCHAR name[NOTIFY_NAME_CHARS];    /* "Global\\" + given name; empty for none */
  HANDLE handle;                    /* INVALID_HANDLE_VALUE when none */
  GSource *watchSource;             /* fires when the opened event is signalled */
  GSource *retryTimer;              /* pending open retry */
  int32_t retriesLeft;
  HostAppContext *appCtx;           /* NULL for a created event */
} NotifyEvent;

void PTInitNotify(HostAppContext *ctx, const WCHAR *name, NotifyEvent **slot);
void PTInitCreateNotify(const WCHAR *name, NotifyEvent **slot);
DWORD PTUpgradeCreateNotifySA(PSID *everyoneSid, PSID *adminSid, PACL *acl,
                              PSECURITY_DESCRIPTOR *sd, EXPLICIT_ACCESS_W *entries,
                              ULONG count, SECURITY_ATTRIBUTES *sa);
gboolean PTNotifyOpenWithRetry(gpointer record);
gboolean PTWaitForNotifyComplete(gpointer record);
gboolean PTNotify_IsSet(NotifyEvent *event);
gboolean PTNotify_Set(NotifyEvent *event, gboolean state);
void PTShutdownNotify(NotifyEvent **slot);
