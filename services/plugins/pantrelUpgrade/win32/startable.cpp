// Windows starts any file that its ACL lets the caller read and execute: the
// download, made by this service, already is; there is no bit to give.
#include "fileUtil.h"

gboolean PTUtil_MakeStartable(const char * /*path*/, const char ** /*why*/) { return TRUE; }
