/* A Windows process ends with an exit code and never by a signal: the
 * status the library reports of a process that ended is that code. */
#pragma once

#define WIFEXITED(status) 1
#define WEXITSTATUS(status) (status)
#define WIFSIGNALED(status) 0
#define WTERMSIG(status) 0
